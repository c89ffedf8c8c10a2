/*
 * Turns a .txt, .docx or .odt file into a cleaned list of terms. The extension picks the reader: a
 * text file is read in blocks, decoded and split into lines, while the two document formats are
 * opened as ZIP archives, from which one XML entry is unpacked, parsed and walked for paragraphs.
 * Both routes end in clean_word_list_terms, so the term rules are the same for each.
 * word_list_import_limit bounds the text file on one route and the unpacked entry on the other.
 * Failures come back as message texts, and nothing is kept between calls.
 */
#include "summarization/word_lists/word_list_import.h"

#include "common/utf8.h"
#include "platform/file.h"
#include "summarization/word_lists/text_decoding.h"
#include "summarization/word_lists/word_lists.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include <memory>
#include <optional>

namespace scribolant::summarization {

namespace {

enum class FileKind { Text, Docx, Odt };

// What differs between the two archive formats. The views point at string literals in
// import_word_list_file, so they outlive the import.
struct Document {
    std::string_view label;   // "DOCX" / "ODT"
    std::string entry;        // the XML inside the archive
    std::string_view namespace_part;
};

std::string error_text(const std::error_code& error) { return platform::system_error_text(error); }

std::string zip_error_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message belongs to the zip_error_t, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The lower-case extension, or empty.
std::string extension_of(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot in front counts too: ".txt" gives "txt", while "list." gives an empty extension. A
    // name that is not valid UTF-8 gets none either and so ends as an unsupported type.
    if (dot == std::string::npos || !utf8::is_valid(name))
        return {};
    return utf8::to_lower(std::string_view(name).substr(dot + 1));
}

// Cuts at each line feed and drops one carriage return before it: "a\r\n\nb" gives "a", "" and
// "b". A line feed at the very end adds no empty line. Empty lines stay in, since
// clean_word_list_terms drops them.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > start && text[end - 1] == '\r')
            --end;
        lines.emplace_back(text.substr(start, end - start));
        start = next;
    }
    return lines;
}

Result<std::vector<std::string>, std::string> import_text(const std::filesystem::path& path)
{
    auto file = platform::File::open_regular_read(path);
    if (!file)
        return Err("Bestand lezen mislukt: " + error_text(file.error()));
    auto size = file->size();
    if (!size)
        return Err("Bestand lezen mislukt: " + error_text(size.error()));
    // Refuses early, before any content is read; a file of exactly 10485760 bytes still passes.
    if (*size > word_list_import_limit)
        return Err(fmt::format("Bestand lezen mislukt: het bestand is groter dan {} bytes", word_list_import_limit));
    std::string bytes;
    char buffer[65536];
    // Reads until a block of 0 bytes instead of relying on the size above. The limit is tested
    // after each block, so `bytes` never grows past 10485760 + 65536 = 10551296 bytes.
    for (;;) {
        auto n = file->read_some(buffer, sizeof buffer);
        if (!n)
            return Err("Bestand lezen mislukt: " + error_text(n.error()));
        if (*n == 0)
            break;
        bytes.append(buffer, *n);
        // A file that grew while it was read is held to the same limit.
        if (bytes.size() > word_list_import_limit)
            return Err(fmt::format("Bestand lezen mislukt: het bestand is groter dan {} bytes", word_list_import_limit));
    }
    return clean_word_list_terms(split_lines(decode_text_file(bytes)));
}

// ---- XML with namespaces resolved by hand (pugixml keeps prefixes) --------

std::string_view local_name(std::string_view name)
{
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace name of the element, looked up through the xmlns
// attributes in scope; nothing when it has none.
std::optional<std::string_view> namespace_of(const pugi::xml_node& element)
{
    const std::string_view name = element.name();
    const std::size_t colon = name.find(':');
    // "w:p" is looked up as "xmlns:w", a bare "p" as "xmlns".
    const std::string attribute = colon == std::string_view::npos ? std::string("xmlns")
                                                                  : "xmlns:" + std::string(name.substr(0, colon));
    // Walks outwards, so the nearest declaration wins over an outer one for the same prefix. The
    // walk ends at the document node, which is not an element.
    for (pugi::xml_node scope = element; scope && scope.type() == pugi::node_element; scope = scope.parent()) {
        if (pugi::xml_attribute declared = scope.attribute(attribute.c_str())) {
            const std::string_view value = declared.value();
            if (value.empty())
                return std::nullopt;  // xmlns="" undeclares the default namespace
            return value;
        }
    }
    return std::nullopt;
}

// The prefix a document chose does not matter, only the namespace name behind it. Because
// `namespace_part` may stand anywhere in that name, both the transitional and the strict Word
// namespace match. An element without a namespace never does.
bool is_element(const pugi::xml_node& node, std::string_view local, std::string_view namespace_part)
{
    if (node.type() != pugi::node_element || local_name(node.name()) != local)
        return false;
    auto ns = namespace_of(node);
    return ns && ns->find(namespace_part) != std::string_view::npos;
}

// Every element below `root` (itself included) in document order.
template <typename F>
void each_element(const pugi::xml_node& root, F&& visit)
{
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element)
            continue;
        // An element is visited before its own children, which gives document order.
        visit(child);
        each_element(child, visit);
    }
}

// Word spreads a paragraph over runs with their own t elements, so the pieces are joined without a
// separator: "hyper" and "tensie" give "hypertensie". Text in other elements, such as delText for
// deleted text, stays out.
std::string word_paragraph_text(const pugi::xml_node& paragraph)
{
    std::string text;
    const auto take = [&](const pugi::xml_node& element) {
        if (!is_element(element, "t", "wordprocessingml"))
            return;
        const pugi::xml_node first = element.first_child();
        if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
            text += first.value();
    };
    // each_element starts at the children of its root, so the paragraph itself is tested
    // separately.
    take(paragraph);
    each_element(paragraph, take);
    return text;
}

Result<std::vector<std::string>, std::string> import_document(const std::filesystem::path& path, const Document& kind)
{
    auto file = platform::File::open_regular_read(path);
    if (!file)
        return Err(fmt::format("{} bestand openen mislukt: {}", kind.label, error_text(file.error())));
    int zip_code = 0;
    // release() gives up the descriptor so that zip_fdopen can take it over. Once that succeeds,
    // closing the archive also closes the descriptor.
    const int fd = file->release();
    std::unique_ptr<zip, void (*)(zip*)> archive(zip_fdopen(fd, ZIP_RDONLY, &zip_code), [](zip* z) { zip_discard(z); });
    if (!archive) {
        platform::File::adopt(fd);  // closes it: the archive did not take it
        return Err(fmt::format("{} ZIP openen mislukt: {}", kind.label, zip_error_text(zip_code)));
    }
    const std::string xml = TRY(read_zip_entry_limited(archive.get(), kind.entry));

    pugi::xml_document document;
    // parse_doctype keeps the DOCTYPE as a node. The default options drop it, and the loop below
    // would then find nothing to test.
    const pugi::xml_parse_result parsed =
        document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return Err(fmt::format("{} XML parsen mislukt: {} (offset {})", kind.label, parsed.description(), parsed.offset));
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        // Declarations inside a DOCTYPE (entities above all) are never honoured.
        if (node.type() == pugi::node_doctype && std::string_view(node.value()).find('[') != std::string_view::npos)
            return Err(fmt::format("{} XML parsen mislukt: een DOCTYPE met eigen declaraties wordt niet gelezen",
                                   kind.label));
    }

    std::vector<std::string> entries;
    each_element(document, [&](const pugi::xml_node& element) {
        if (!is_element(element, "p", kind.namespace_part))
            return;
        std::string text = kind.namespace_part == "wordprocessingml" ? word_paragraph_text(element) : element_text(element);
        if (!text.empty())
            entries.push_back(std::move(text));
    });
    return clean_word_list_terms(entries);
}

} // namespace

// Text pieces are joined in document order without a separator: "ab", a child element holding
// "cd", then "ef" give "abcdef". Comments and processing instructions add nothing.
std::string element_text(const pugi::xml_node& element)
{
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
        else if (child.type() == pugi::node_element)
            text += element_text(child);
    }
    return text;
}

// Checks the declared size before allocating, reads exactly that many bytes and then probes for
// one more, so an entry shorter or longer than declared fails. The archive stays open and remains
// the caller's.
Result<std::string, std::string> read_zip_entry_limited(zip* archive, const std::string& name)
{
    const auto failed = [&](std::string_view what, std::string_view why) {
        return fmt::format("ZIP entry '{}' {}: {}", name, what, why);
    };
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW compares the name with the bytes stored in the archive, without conversion.
    // The size may only be used when libzip marks it as valid.
    if (zip_stat(archive, name.c_str(), ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return Err(failed("niet gevonden", zip_strerror(archive)));
    if (stat.size > word_list_import_limit)
        return Err(fmt::format("ZIP entry '{}' is te groot ({} bytes, max {} bytes)", name, stat.size,
                               word_list_import_limit));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen(archive, name.c_str(), ZIP_FL_ENC_RAW), zip_fclose);
    if (!entry)
        return Err(failed("niet gevonden", zip_strerror(archive)));

    // Never more than the declared size: a lying header cannot make us
    // inflate without bound.
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    std::size_t done = 0;
    // zip_fread may return fewer bytes than asked for, so `done` keeps the position. An entry of
    // size 0 skips the loop and goes straight to the probe.
    while (done < bytes.size()) {
        const zip_int64_t n = zip_fread(entry.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0)
            return Err(failed("lezen mislukt", zip_file_strerror(entry.get())));
        if (n == 0)
            return Err(failed("lezen mislukt", "minder gegevens dan de opgegeven grootte"));
        done += static_cast<std::size_t>(n);
    }
    // One more read reaches the end, where the checksum is verified.
    char extra = 0;
    const zip_int64_t more = zip_fread(entry.get(), &extra, 1);
    if (more < 0)
        return Err(failed("lezen mislukt", zip_file_strerror(entry.get())));
    if (more > 0)
        return Err(failed("lezen mislukt", "meer gegevens dan de opgegeven grootte"));
    // import_document tells pugixml that the buffer is UTF-8, so XML in another encoding, such as
    // UTF-16, has to stop here.
    if (!utf8::is_valid(bytes))
        return Err(failed("lezen mislukt", "geen geldige UTF-8"));
    return bytes;
}

// Only the extension decides; the content is not examined first. Its case does not matter, so
// "NAMEN.TXT" is read as text.
Result<std::vector<std::string>, std::string> import_word_list_file(const std::filesystem::path& path)
{
    const std::string extension = extension_of(path);
    if (extension == "txt")
        return import_text(path);
    if (extension == "docx")
        return import_document(path, {"DOCX", "word/document.xml", "wordprocessingml"});
    if (extension == "odt")
        return import_document(path, {"ODT", "content.xml", "opendocument"});
    return Err(fmt::format("Niet-ondersteund bestandstype: .{}. Gebruik .txt, .docx of .odt.", extension));
}

} // namespace scribolant::summarization
