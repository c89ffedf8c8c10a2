#include "summarization/word_lists/word_list_import.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;

std::uint32_t crc32(std::string_view data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, std::uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>(v >> 8 & 0xFF); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

struct Entry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> declared_size = std::nullopt;  // a lying header when set
};

// A ZIP archive of stored entries, written by hand so that a test can make
// its headers lie.
std::string zip_of(const std::vector<Entry>& entries)
{
    std::string out, central;
    for (const Entry& e : entries) {
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const std::uint32_t declared = e.declared_size.value_or(size);
        put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
        put32(out, crc), put32(out, size), put32(out, declared), put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0), out += e.name, out += e.data;
        put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
        put16(central, 0), put16(central, 0x21), put32(central, crc), put32(central, size), put32(central, declared);
        put16(central, static_cast<std::uint32_t>(e.name.size())), put16(central, 0), put16(central, 0);
        put16(central, 0), put16(central, 0), put32(central, 0), put32(central, offset), central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size())), put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset), put16(out, 0);
    return out;
}

const std::string w_ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string docx_xml(const std::string& body, const std::string& prefix = "w")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + prefix + ":document xmlns:" + prefix + "=\"" + w_ns + "\"><" +
           prefix + ":body>" + body + "</" + prefix + ":body></" + prefix + ":document>";
}

std::string odt_xml(const std::string& body)
{
    return "<?xml version=\"1.0\"?><office:document-content "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
           body + "</office:text></office:body></office:document-content>";
}

class WordListImport : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir / name;
        testing::write_file(path, bytes);
        return path;
    }
    Result<std::vector<std::string>, std::string> import(const std::string& name, const std::string& bytes)
    {
        return import_word_list_file(file(name, bytes));
    }
    fs::path dir = testing::make_temp_dir("import");
};

using Terms = std::vector<std::string>;

TEST_F(WordListImport, TextFiles)
{
    struct Case {
        std::string name, bytes;
        Terms terms;
    };
    const std::vector<Case> cases = {
        {"LIJST.TXT", "Gemeente\r\n\r\n   \r\nWijk\r\ngemeente\n", {"Gemeente", "Wijk"}},
        {"bom.txt", "\xEF\xBB\xBFJan\nPiet", {"\xEF\xBB\xBFJan", "Piet"}},
        {"bom-invalid.txt", "\xEF\xBB\xBFJan\n\xFFPiet", {"Jan", "\xEF\xBF\xBDPiet"}},
        {"utf16le.txt", std::string("\xFF\xFEJ\0a\0n\0\n\0W\0i\0j\0k\0", 18), {"Jan", "Wijk"}},
        {"utf16be.txt", std::string("\xFE\xFF\0J\0a\0n\0\n\0W\0i\0j\0k", 18), {"Jan", "Wijk"}},
        {"cp1252.txt", "Caf\xE9\nCaf\x80", {"Caf\u00e9", "Caf\u20ac"}},
        {"lone-cr.txt", "a\rb\n", {"a\rb"}},
    };
    for (const Case& c : cases) {
        auto terms = import(c.name, c.bytes);
        ASSERT_TRUE(terms) << c.name << ": " << terms.error();
        EXPECT_EQ(*terms, c.terms) << c.name;
    }
    std::string many;
    for (int i = 0; i < 700; ++i)
        many += "term" + std::to_string(i) + "\n";
    EXPECT_EQ(import("many.txt", many)->size(), 500u);
}

TEST_F(WordListImport, RefusedFiles)
{
    EXPECT_EQ(import("lijst.rtf", "x").error(), "Niet-ondersteund bestandstype: .rtf. Gebruik .txt, .docx of .odt.");
    EXPECT_EQ(import("lijst", "x").error(), "Niet-ondersteund bestandstype: .. Gebruik .txt, .docx of .odt.");
    EXPECT_EQ(import_word_list_file(dir / "ontbreekt.txt").error().rfind("Bestand lezen mislukt: ", 0), 0u);

    // A FIFO or a folder fails at once instead of blocking or reading.
    const fs::path fifo = dir / "pijp.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(import_word_list_file(fifo).error().rfind("Bestand lezen mislukt: ", 0), 0u);
    fs::create_directory(dir / "map.docx");
    EXPECT_EQ(import_word_list_file(dir / "map.docx").error().rfind("DOCX bestand openen mislukt: ", 0), 0u);

    EXPECT_TRUE(import("max.txt", std::string(10485760, 'a')));
    EXPECT_EQ(import("groot.txt", std::string(10485761, 'a')).error(),
              "Bestand lezen mislukt: het bestand is groter dan 10485760 bytes");
}

TEST_F(WordListImport, WordDocuments)
{
    const std::string runs = "<w:p><w:r><w:t>Gemeente </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>Den</w:t></w:r>"
                             "<w:r><w:t xml:space=\"preserve\"> Haag</w:t></w:r></w:p>";
    const std::string tab_only = "<w:p><w:r><w:tab/></w:r></w:p>";
    const std::string text_box = "<w:p><w:r><w:t>Buiten</w:t><w:txbxContent><w:p><w:r><w:t>Binnen</w:t></w:r></w:p>"
                                 "</w:txbxContent></w:r></w:p>";
    auto terms = import("a.docx", zip_of({{"word/document.xml", docx_xml(runs + tab_only + text_box)}}));
    ASSERT_TRUE(terms) << terms.error();
    EXPECT_EQ(*terms, (Terms{"Gemeente Den Haag", "BuitenBinnen", "Binnen"}));

    auto other_prefix = import("b.docx", zip_of({{"word/document.xml", docx_xml("<x:p><x:r><x:t>Wijk</x:t></x:r></x:p>", "x")}}));
    ASSERT_TRUE(other_prefix) << other_prefix.error();
    EXPECT_EQ(*other_prefix, Terms{"Wijk"});
    auto no_namespace = import("c.docx", zip_of({{"word/document.xml", "<document><p><t>Wijk</t></p></document>"}}));
    EXPECT_EQ(*no_namespace, Terms{});

    EXPECT_EQ(import("d.docx", zip_of({{"other.xml", "<a/>"}})).error().rfind("ZIP entry 'word/document.xml' niet gevonden: ", 0), 0u);
    EXPECT_EQ(import("e.docx", "geen zip").error().rfind("DOCX ZIP openen mislukt: ", 0), 0u);
    EXPECT_EQ(import("f.docx", zip_of({{"word/document.xml", "<a><b></a>"}})).error().rfind("DOCX XML parsen mislukt: ", 0), 0u);
    const std::string entities = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>";
    EXPECT_EQ(import("g.docx", zip_of({{"word/document.xml", entities}})).error().rfind("DOCX XML parsen mislukt: ", 0), 0u);
}

TEST_F(WordListImport, DeclaredSizesAreHeldToTheLimitAndToTheTruth)
{
    const std::string paragraph = "<w:p><w:r><w:t>Wijk</w:t></w:r></w:p>";
    const std::string base = docx_xml(paragraph);
    const auto padded = [&](std::size_t size) {
        std::string xml = base;
        xml.insert(xml.find("<w:document"), size - xml.size(), ' ');
        return xml;
    };
    auto at_limit = import("max.docx", zip_of({{"word/document.xml", padded(10485760)}}));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(*at_limit, Terms{"Wijk"});
    EXPECT_EQ(import("big.docx", zip_of({{"word/document.xml", padded(10485761)}})).error(),
              "ZIP entry 'word/document.xml' is te groot (10485761 bytes, max 10485760 bytes)");

    // A header that declares fewer bytes than the entry holds.
    auto lying = import("lie.docx", zip_of({{"word/document.xml", base, 20}}));
    ASSERT_FALSE(lying);
    EXPECT_EQ(lying.error().rfind("ZIP entry 'word/document.xml' ", 0), 0u) << lying.error();
}

TEST_F(WordListImport, OpenDocuments)
{
    const std::string body = "<text:p>Gemeente <text:span>Den Haag</text:span><text:s/></text:p>"
                             "<text:h>Kop</text:h><text:p></text:p>";
    auto terms = import("a.odt", zip_of({{"content.xml", odt_xml(body)}}));
    ASSERT_TRUE(terms) << terms.error();
    EXPECT_EQ(*terms, Terms{"Gemeente Den Haag"});
    EXPECT_EQ(import("b.odt", zip_of({{"x.xml", "<a/>"}})).error().rfind("ZIP entry 'content.xml' niet gevonden: ", 0), 0u);
}

} // namespace
} // namespace scribolant::summarization
