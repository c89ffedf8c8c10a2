// Imports a .docx whose word/document.xml is 10 MiB (the largest entry read)
// and, on the same XML, runs `xmllint --noout` as the reference; prints the
// median of each and their ratio. Ours includes opening the archive and
// inflating the entry; xmllint reads the plain XML file.

#include "../support/timing.h"
#include "summarization/word_lists/word_list_import.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

std::string document_xml()
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
                             "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    const std::string tail = "</w:body></w:document>";
    std::string xml = head;
    // One paragraph takes about 160 bytes, so the margin of 200 always leaves room for the next
    // one. The finished document, tail included, ends at most 200 bytes below 10485760 (10 MiB)
    // and never passes it, which keeps it within the largest entry the import reads.
    for (int i = 0; xml.size() + 200 + tail.size() < 10485760; ++i)
        xml += "<w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:r><w:t>Gemeente term " + std::to_string(i) +
               "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\"> vóór</w:t></w:r></w:p>";
    return xml + tail;
}

using scribolant::bench::median;
using scribolant::bench::millis;

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / "scribolant-import-bench";
    std::filesystem::create_directories(dir);
    const auto docx = dir / "lijst.docx";
    const auto xml_path = dir / "document.xml";
    const std::string xml = document_xml();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // xmllint reads it.
    std::ofstream(xml_path, std::ios::binary) << xml;

    int error = 0;
    // The folder name is fixed, so an archive may be left from an earlier run; ZIP_TRUNCATE drops
    // its contents instead of adding to them.
    zip_t* archive = zip_open(docx.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // With 0 as the last argument libzip neither copies nor frees the buffer, so `xml` must stay
    // alive and unchanged until zip_close has read it.
    zip_source_t* source = zip_source_buffer(archive, xml.data(), xml.size(), 0);
    zip_file_add(archive, "word/document.xml", source, ZIP_FL_ENC_UTF_8);
    // libzip compresses and writes the entry only on closing, so this has to succeed before the
    // first import.
    if (!archive || zip_close(archive) != 0) {
        std::fprintf(stderr, "cannot write the test document\n");
        return 1;
    }

    std::vector<double> ours, reference;
    std::size_t terms = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        auto imported = scribolant::summarization::import_word_list_file(docx);
        // The time is taken before the result is checked, so only the import itself counts.
        ours.push_back(millis(Clock::now() - start));
        if (!imported) {
            std::fprintf(stderr, "import failed: %s\n", imported.error().c_str());
            return 1;
        }
        terms = imported->size();

        // --noout parses the document without printing it back, which leaves writing output out of
        // the reference.
        const std::string command = "xmllint --noout '" + xml_path.string() + "'";
        start = Clock::now();
        // The reference time includes starting a shell and the xmllint process; our side runs
        // within this process.
        const int rc = std::system(command.c_str());
        reference.push_back(millis(Clock::now() - start));
        if (rc != 0) {
            std::fprintf(stderr, "xmllint failed (is libxml2-utils installed?)\n");
            return 1;
        }
    }
    std::filesystem::remove_all(dir);
    // Both vectors hold kRuns values here, since a failure on either side has already returned.
    const double ours_ms = median(ours), reference_ms = median(reference);
    std::printf("word-list import of a 10 MiB document.xml (%zu terms kept): %.1f ms; xmllint --noout: %.1f ms; "
                "ratio %.2f\n",
                terms, ours_ms, reference_ms, ours_ms / reference_ms);
    return 0;
}
