// What the PDF module asks of libqpdf, loaded through its C interface when first needed, so
// that no C++ exception of the library crosses into ours and a machine without it still runs
// everything else.
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::pdf {

// Errors of these calls carry the library's own text (or why it could not be loaded).
struct PdfFacts {
    int64_t page_count = 0;
    // The information dictionary's entries in its order, when the trailer's Info is a reference
    // to a dictionary.
    std::vector<std::pair<std::string, std::string>> info;
};
Result<PdfFacts> read_pdf_facts(std::string_view bytes);

// The box of the 1-based page (the first page when there is no such page), inherited from the
// page tree when the page has none of its own. None for a document without pages; the
// default A4 box for a page without a usable box.
Result<std::optional<std::array<double, 4>>> read_page_box(std::string_view bytes, uint64_t page);

struct Encryption {
    std::string user_password;
    std::string owner_password;  // never empty: a random one stands in for a missing one
    bool print = true, modify = true, copy = true, annotate = true, fill = true, accessibility = true,
         assemble = true;
};
// The document rewritten with AES-256 (revision 6) encryption.
Result<std::string> encrypt_pdf(std::string_view bytes, Encryption const&);

}
