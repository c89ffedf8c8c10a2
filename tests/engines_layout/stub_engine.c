/* A stand-in engine for the loaded-module check: loads every library named
 * on its command line, prints "ready" and waits until its standard input
 * closes. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!dlopen(argv[i], RTLD_NOW | RTLD_LOCAL)) {
            fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
    }
    puts("ready");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    return 0;
}
