/* A scripted stand-in for the CUDA driver library (libcuda.so.1), for the
 * GPU probe's tests only: it is loaded by a test-only probe child whose
 * driver path is fixed when that child is built, never by the application.
 *
 * FAKE_CUDA_SCENARIO names a text file, one directive a line:
 *   version <n>        cuDriverGetVersion answers n (default 12040)
 *   version fail       cuDriverGetVersion fails
 *   init fail          cuInit fails
 *   count fail         cuDeviceGetCount fails
 *   hang <function>    the named entry point never returns
 *   crash <function>   the named entry point aborts the process
 *   device <GPU id> <major>.<minor> <total MiB> <free MiB> <mode> <name...>
 *   flag <ordinal> <failure>   get | uuid | attr | mode | mem | ctx | alloc
 *                              | free | destroy | meminfo | name
 * Devices keep their order. CUDA_VISIBLE_DEVICES (GPU ids in any letter
 * case, or ordinals, separated by commas) limits and orders the visible
 * devices as the real driver does. */

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#define MAX_DEVICES 16
#define FAIL 999

typedef int CUresult;
typedef int CUdevice;
typedef void* CUcontext;
typedef unsigned long long CUdeviceptr;

struct fake_device {
    char id[64];
    unsigned char uuid[16];
    int major, minor, mode;
    unsigned long long total_mb, free_mb;
    char name[200];
    /* Failure words of this device, each with a space in front: flag lines for get and uuid give "
       get uuid". */
    char flags[128];
};

static struct fake_device g_all[MAX_DEVICES];
static int g_all_count;
static int g_visible[MAX_DEVICES];
static int g_visible_count;
static int g_version = 12040;
static int g_version_fail, g_init_fail, g_count_fail;
static char g_hang[64], g_crash[64];
static int g_loaded;
/* Only its address matters: it is the one handle cuCtxCreate_v2 hands out and cuCtxDestroy_v2
   accepts. */
static int g_context_token;

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Skips the first four characters of the id, then packs pairs of hex digits into bytes, passing
   over dashes: "GPU-1a2b" gives 1*16+10 = 26 and 2*16+11 = 43. It stops after 16 bytes or at an
   unpaired last digit; bytes not reached stay zero, since g_all is static. */
static void parse_uuid(struct fake_device* d)
{
    const char* p = d->id + 4;
    int n = 0;
    while (*p && n < 16) {
        if (*p == '-') {
            ++p;
            continue;
        }
        if (!p[1])
            break;
        d->uuid[n++] = (unsigned char)(hexval(p[0]) * 16 + hexval(p[1]));
        p += 2;
    }
}

/* Fills the globals from the scenario and the environment once per process; later changes to
   either go unnoticed. Without a readable scenario file there are no devices and the version stays
   at its default. */
static void load(void)
{
    if (g_loaded)
        return;
    g_loaded = 1;
    const char* path = getenv("FAKE_CUDA_SCENARIO");
    FILE* f = path ? fopen(path, "r") : NULL;
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char word[32] = {0}, arg[64] = {0};
        if (sscanf(line, "%31s %63s", word, arg) < 1)
            continue;
        if (!strcmp(word, "version")) {
            if (!strcmp(arg, "fail"))
                g_version_fail = 1;
            else
                g_version = atoi(arg);
        } else if (!strcmp(word, "init")) {
            g_init_fail = 1;
        } else if (!strcmp(word, "count")) {
            g_count_fail = 1;
        } else if (!strcmp(word, "hang")) {
            snprintf(g_hang, sizeof g_hang, "%s", arg);
        } else if (!strcmp(word, "crash")) {
            snprintf(g_crash, sizeof g_crash, "%s", arg);
        } else if (!strcmp(word, "device") && g_all_count < MAX_DEVICES) {
            struct fake_device* d = &g_all[g_all_count];
            int consumed = 0;
            /* sscanf does not count %n in its result, so 6 means that id through mode were read.
               consumed then holds the offset of the name, which may contain spaces. The count
               moves on only after a full match, so the next device line reuses the slot of a
               malformed one. */
            if (sscanf(line, "device %63s %d.%d %llu %llu %d %n", d->id, &d->major, &d->minor, &d->total_mb,
                       &d->free_mb, &d->mode, &consumed) >= 6) {
                snprintf(d->name, sizeof d->name, "%s", line + consumed);
                parse_uuid(d);
                ++g_all_count;
            }
        } else if (!strcmp(word, "flag")) {
            /* This ordinal is the place in g_all, before CUDA_VISIBLE_DEVICES reorders anything.
               atoi gives 0 for a word that is no number, but %*d then fails and the line is
               dropped. A flag line may precede its device line, because reading a device leaves
               flags alone. */
            int ordinal = atoi(arg);
            char failure[32] = {0};
            if (sscanf(line, "flag %*d %31s", failure) == 1 && ordinal >= 0 && ordinal < MAX_DEVICES) {
                strncat(g_all[ordinal].flags, " ", sizeof g_all[ordinal].flags - strlen(g_all[ordinal].flags) - 1);
                strncat(g_all[ordinal].flags, failure, sizeof g_all[ordinal].flags - strlen(g_all[ordinal].flags) - 1);
            }
        }
    }
    if (f)
        fclose(f);

    const char* visible = getenv("CUDA_VISIBLE_DEVICES");
    if (!visible) {
        for (int i = 0; i < g_all_count; ++i)
            g_visible[g_visible_count++] = i;
        return;
    }
    /* strtok writes into its argument, so it gets a copy of the environment's string. With two
       devices, "1,0" fills g_visible with 1 and 0, and a caller's ordinal 0 then means the second
       device of the scenario. */
    char list[1024];
    snprintf(list, sizeof list, "%s", visible);
    for (char* entry = strtok(list, ","); entry && g_visible_count < MAX_DEVICES; entry = strtok(NULL, ",")) {
        for (int i = 0; i < g_all_count; ++i) {
            char ordinal[16];
            snprintf(ordinal, sizeof ordinal, "%d", i);
            if (!strcasecmp(entry, g_all[i].id) || !strcmp(entry, ordinal)) {
                g_visible[g_visible_count++] = i;
                break;
            }
        }
    }
}

/* The scripted misbehaviour of one entry point. */
static void enter(const char* function)
{
    /* Comes first because load() sets g_hang and g_crash. Each entry point calls enter() before it
       reads other state, so whichever is called first loads the scenario. */
    load();
    /* pause() returns after a handled signal, hence the endless loop around it. */
    if (!strcmp(g_hang, function))
        for (;;)
            pause();
    if (!strcmp(g_crash, function))
        abort();
}

/* Device handles are visible ordinals, translated to g_all through g_visible. Out of range gives
   NULL, and so does -1, the value of g_current without a context. */
static struct fake_device* device(CUdevice dev)
{
    return dev >= 0 && dev < g_visible_count ? &g_all[g_visible[dev]] : NULL;
}

static int flagged(const struct fake_device* d, const char* failure)
{
    char needle[40];
    snprintf(needle, sizeof needle, " %s", failure);
    /* The character after the match must end the word: with only meminfo set, " mem" is found but
       an i follows, so it does not count. */
    const char* at = strstr(d->flags, needle);
    return at && (at[strlen(needle)] == 0 || at[strlen(needle)] == ' ');
}

/* Set by cuCtxCreate_v2 and reset by cuCtxDestroy_v2; cuMemGetInfo_v2, cuMemAlloc_v2 and
   cuMemFree_v2 fail while it is -1. */
static CUdevice g_current = -1;

CUresult cuInit(unsigned int flags)
{
    enter("cuInit");
    return flags != 0 || g_init_fail ? FAIL : 0;
}

CUresult cuDriverGetVersion(int* version)
{
    enter("cuDriverGetVersion");
    if (g_version_fail)
        return FAIL;
    *version = g_version;
    return 0;
}

CUresult cuDeviceGetCount(int* count)
{
    enter("cuDeviceGetCount");
    if (g_count_fail)
        return FAIL;
    *count = g_visible_count;
    return 0;
}

CUresult cuDeviceGet(CUdevice* out, int ordinal)
{
    enter("cuDeviceGet");
    const struct fake_device* d = device(ordinal);
    if (!d || flagged(d, "get"))
        return FAIL;
    *out = ordinal;
    return 0;
}

CUresult cuDeviceGetName(char* name, int length, CUdevice dev)
{
    enter("cuDeviceGetName");
    const struct fake_device* d = device(dev);
    if (!d || flagged(d, "name") || length <= 0)
        return FAIL;
    snprintf(name, (size_t)length, "%s", d->name);
    return 0;
}

CUresult cuDeviceGetUuid(void* uuid, CUdevice dev)
{
    enter("cuDeviceGetUuid");
    const struct fake_device* d = device(dev);
    if (!d || flagged(d, "uuid"))
        return FAIL;
    memcpy(uuid, d->uuid, 16);
    return 0;
}

CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice dev)
{
    enter("cuDeviceGetAttribute");
    const struct fake_device* d = device(dev);
    if (!d)
        return FAIL;
    if (attribute == 75 || attribute == 76) {
        if (flagged(d, "attr"))
            return FAIL;
        *value = attribute == 75 ? d->major : d->minor;
        return 0;
    }
    if (attribute == 20) {
        if (flagged(d, "mode"))
            return FAIL;
        *value = d->mode;
        return 0;
    }
    return FAIL;
}

/* The scenario gives MiB, and the shift by 20 makes bytes: 8192 becomes 8589934592. */
CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev)
{
    enter("cuDeviceTotalMem_v2");
    const struct fake_device* d = device(dev);
    if (!d || flagged(d, "mem"))
        return FAIL;
    *bytes = (size_t)d->total_mb << 20;
    return 0;
}

CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice dev)
{
    enter("cuCtxCreate_v2");
    const struct fake_device* d = device(dev);
    if (!d || flags != 0 || flagged(d, "ctx"))
        return FAIL;
    g_current = dev;
    *context = &g_context_token;
    return 0;
}

CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes)
{
    enter("cuMemGetInfo_v2");
    const struct fake_device* d = device(g_current);
    if (!d || flagged(d, "meminfo"))
        return FAIL;
    *free_bytes = (size_t)d->free_mb << 20;
    *total_bytes = (size_t)d->total_mb << 20;
    return 0;
}

CUresult cuCtxDestroy_v2(CUcontext context)
{
    enter("cuCtxDestroy_v2");
    /* Looked up before the reset, because the device's flags still decide the result. The context
       is gone even when FAIL is returned. */
    const struct fake_device* d = device(g_current);
    g_current = -1;
    return context != &g_context_token || !d || flagged(d, "destroy") ? FAIL : 0;
}

/* Reserves nothing and does not compare the size with free_mb; a scenario makes it fail with the
   alloc flag. The fixed pointer is the only value cuMemFree_v2 accepts. */
CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t bytes)
{
    enter("cuMemAlloc_v2");
    const struct fake_device* d = device(g_current);
    if (!d || flagged(d, "alloc") || bytes == 0)
        return FAIL;
    *pointer = 0x100000;
    return 0;
}

CUresult cuMemFree_v2(CUdeviceptr pointer)
{
    enter("cuMemFree_v2");
    const struct fake_device* d = device(g_current);
    return !d || pointer != 0x100000 || flagged(d, "free") ? FAIL : 0;
}
