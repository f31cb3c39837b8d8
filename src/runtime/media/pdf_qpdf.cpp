// libqpdf through its C interface, opened with dlopen on first use and kept for the process.
#include "runtime/media/pdf_qpdf.h"

#include "value.h"

#include <charconv>
#include <cstdlib>
#include <dlfcn.h>
#include <fmt/format.h>
#include <mutex>
#include <qpdf/qpdf-c.h>

namespace tanvo::runtime::pdf {

namespace {

// Opens PDF bytes held in memory with libqpdf and gives back the page count and information
// entries, one page's box, or an encrypted copy. The macro list drives both the table of function
// pointers and the symbol lookup, so a library function used here must be named in it. Each public
// call first gets that table, which is built once and shared, then wraps a library handle of its
// own in a Document, loads the bytes and works on object handles. What the library hands out
// belongs to that Document, so results are copied into strings and numbers before it goes away.
#define TANVO_ENUMERATE_QPDF_FUNCTIONS(M)  \
    M(qpdf_init)                           \
    M(qpdf_cleanup)                        \
    M(qpdf_silence_errors)                 \
    M(qpdf_set_suppress_warnings)          \
    M(qpdf_read_memory)                    \
    M(qpdf_has_error)                      \
    M(qpdf_get_error)                      \
    M(qpdf_get_error_full_text)            \
    M(qpdf_get_num_pages)                  \
    M(qpdf_get_page_n)                     \
    M(qpdf_get_trailer)                    \
    M(qpdf_oh_get_key)                     \
    M(qpdf_oh_has_key)                     \
    M(qpdf_oh_is_indirect)                 \
    M(qpdf_oh_is_dictionary)               \
    M(qpdf_oh_is_array)                    \
    M(qpdf_oh_is_string)                   \
    M(qpdf_oh_is_name)                     \
    M(qpdf_oh_is_integer)                  \
    M(qpdf_oh_is_real)                     \
    M(qpdf_oh_begin_dict_key_iter)         \
    M(qpdf_oh_dict_more_keys)              \
    M(qpdf_oh_dict_next_key)               \
    M(qpdf_oh_get_binary_string_value)     \
    M(qpdf_oh_get_name)                    \
    M(qpdf_oh_get_value_as_longlong)       \
    M(qpdf_oh_get_real_value)              \
    M(qpdf_oh_get_array_n_items)           \
    M(qpdf_oh_get_array_item)              \
    M(qpdf_init_write_memory)              \
    M(qpdf_set_r6_encryption_parameters2)  \
    M(qpdf_write)                          \
    M(qpdf_get_buffer_length)              \
    M(qpdf_get_buffer)

struct Api {
// Only the type of each function is taken from the header through decltype, so nothing here refers
// to the library's symbols at link time and the program starts without it.
#define M(name) decltype(&::name) name = nullptr;
    TANVO_ENUMERATE_QPDF_FUNCTIONS(M)
#undef M
};

struct Loaded {
    Api api;
    std::string error;  // empty when every function was found
};

// Never throws the failure away: the reason goes into `error`, and the caller must look at that
// before using the table, whose pointers may still be null.
Loaded load()
{
    Loaded loaded;
    void* library = nullptr;
    // The versioned name is tried first, and the plain name serves systems that install only that
    // one.
    for (char const* name : { "libqpdf.so.29", "libqpdf.so" }) {
        // RTLD_NOW makes unresolved symbols show up here and not in the middle of a later call;
        // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries
        // loaded later.
        if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            break;
    }
    if (!library) {
        // dlerror may return null, which must not reach the formatter as a string.
        char const* why = ::dlerror();
        loaded.error = fmt::format("libqpdf could not be loaded: {}", why ? why : "not found");
        return loaded;
    }
// M(qpdf_init) becomes dlsym(library, "qpdf_init") stored in api.qpdf_init. The lookup goes on
// after a miss, but only the first missing name is kept for the message.
#define M(name)                                                                          \
    loaded.api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));      \
    if (!loaded.api.name && loaded.error.empty())                                        \
        loaded.error = "libqpdf lacks " #name;
    TANVO_ENUMERATE_QPDF_FUNCTIONS(M)
#undef M
    // The library stays loaded for the process: its functions are kept in a static table.
    return loaded;
}

Result<Api const*> api()
{
    // Initialising a local static is thread-safe and happens once, so a failure is kept as well:
    // installing the library later has no effect until the process restarts.
    static Loaded const loaded = load();
    if (!loaded.error.empty())
        return TanvoError(loaded.error);
    return &loaded.api;
}

// One document of the library, cleaned up on every way out.
class Document {
public:
    // Errors and warnings are silenced because the library would otherwise print them itself;
    // callers get them through the return codes and error_text().
    explicit Document(Api const& api) : m_api(api), m_data(api.qpdf_init())
    {
        m_api.qpdf_silence_errors(m_data);
        m_api.qpdf_set_suppress_warnings(m_data, 1);
    }
    // A copy would hold the same handle, and both destructors would clean it up.
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;
    ~Document() { m_api.qpdf_cleanup(&m_data); }

    qpdf_data data() const { return m_data; }
    Api const& api() const { return m_api; }

    // The pending error's text, which also clears it.
    std::string error_text() const
    {
        if (!m_api.qpdf_has_error(m_data))
            return "unknown error";
        // Fetching the error is what clears the pending state, so call this once per failure. The
        // text belongs to the library and is copied by the return.
        qpdf_error error = m_api.qpdf_get_error(m_data);
        char const* text = m_api.qpdf_get_error_full_text(m_data, error);
        return text ? text : "unknown error";
    }
    bool failed() const { return m_api.qpdf_has_error(m_data); }

    // The library does not copy the buffer and reads objects from it as they are needed, so
    // `bytes` must outlive this Document. No password is supplied, so a file that cannot be opened
    // without one fails here. The result is a set of bits: warnings alone do not fail the load.
    Result<void> load(std::string_view bytes)
    {
        // The library reads at most the given length; the buffer need not end in NUL.
        if (m_api.qpdf_read_memory(m_data, "pdf data", bytes.data(), bytes.size(), nullptr) & QPDF_ERRORS)
            return TanvoError(error_text());
        return {};
    }

private:
    // Refers to the static table behind api(), which outlives every Document.
    Api const& m_api;
    qpdf_data m_data;
};

// UTF-16 with a byte-order mark is how PDF marks Unicode text strings; anything else is taken
// as UTF-8.
std::string text_string(std::string_view bytes)
{
    if (bytes.size() < 2 || (uint8_t(bytes[0]) != 0xFE || uint8_t(bytes[1]) != 0xFF))
        return utf8_lossy(bytes);
    std::string out;
    // An odd byte at the end makes no full unit and is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        char32_t unit = char32_t(uint8_t(bytes[i]) << 8 | uint8_t(bytes[i + 1]));
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            char32_t low = char32_t(uint8_t(bytes[i + 2]) << 8 | uint8_t(bytes[i + 3]));
            if (low >= 0xDC00 && low < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
                // step of two then skips the low half.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate still here has no partner and cannot be written as UTF-8. After a lone high
        // half, the unit that follows is decoded on its own in the next round.
        if (unit >= 0xD800 && unit < 0xE000)
            unit = 0xFFFD;
        append_utf8(out, unit);
    }
    return out;
}

// Parses the number and prints the fewest digits that read back as the same double, so "1.500"
// becomes "1.5". The copy into a string gives strtod the NUL it needs.
std::string shortest_real(std::string_view text)
{
    double value = std::strtod(std::string(text).c_str(), nullptr);
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Strings, names, integers and reals have a text form here; a value of another type gives an empty
// string, so its key still shows up in the result.
std::string info_value(Document const& doc, qpdf_oh value)
{
    Api const& api = doc.api();
    qpdf_data q = doc.data();
    if (api.qpdf_oh_is_string(q, value)) {
        size_t length = 0;
        // The binary form with a length is needed because UTF-16 text holds zero bytes: "A" is 00
        // 41.
        char const* bytes = api.qpdf_oh_get_binary_string_value(q, value, &length);
        return bytes ? text_string(std::string_view(bytes, length)) : std::string();
    }
    if (api.qpdf_oh_is_name(q, value)) {
        std::string_view name = api.qpdf_oh_get_name(q, value);
        if (name.starts_with('/'))
            name.remove_prefix(1);
        return utf8_lossy(name);
    }
    if (api.qpdf_oh_is_integer(q, value)) {
        long long number = 0;
        api.qpdf_oh_get_value_as_longlong(q, value, &number);
        return std::to_string(number);
    }
    if (api.qpdf_oh_is_real(q, value)) {
        char const* text = api.qpdf_oh_get_real_value(q, value);
        return text ? shortest_real(text) : std::string();
    }
    return {};
}

// Parent links could loop in a damaged file.
constexpr int MAX_PAGE_TREE_DEPTH = 64;

// The caller must have checked that `box` is an array of at least four items. Numbers keep the
// file's order, and an item that is not a number stays 0.
std::array<double, 4> box_values(Document const& doc, qpdf_oh box)
{
    Api const& api = doc.api();
    std::array<double, 4> out {};
    for (int i = 0; i < 4; ++i) {
        qpdf_oh item = api.qpdf_oh_get_array_item(doc.data(), box, i);
        if (api.qpdf_oh_is_real(doc.data(), item)) {
            char const* text = api.qpdf_oh_get_real_value(doc.data(), item);
            out[size_t(i)] = text ? std::strtod(text, nullptr) : 0.0;
        } else if (api.qpdf_oh_is_integer(doc.data(), item)) {
            long long number = 0;
            api.qpdf_oh_get_value_as_longlong(doc.data(), item, &number);
            // Integers pass through float, so those beyond 2^24 may be rounded: 16777217 comes out
            // as 16777216, while 842 is unchanged.
            out[size_t(i)] = double(float(number));
        }
    }
    return out;
}

}

Result<PdfFacts> read_pdf_facts(std::string_view bytes)
{
    Api const* functions = TRY(api());
    Document doc(*functions);
    TRY(doc.load(bytes));
    qpdf_data q = doc.data();
    PdfFacts facts;
    int pages = functions->qpdf_get_num_pages(q);
    // A negative count or a pending error fails the read, so it must be checked before the lookups
    // below can leave errors of their own.
    if (pages < 0 || doc.failed())
        return TanvoError(doc.error_text());
    facts.page_count = pages;
    qpdf_oh info = functions->qpdf_oh_get_key(q, functions->qpdf_get_trailer(q), "/Info");
    if (functions->qpdf_oh_is_indirect(q, info) && functions->qpdf_oh_is_dictionary(q, info)) {
        // Key iteration holds one dictionary at a time, so the keys are gathered first.
        std::vector<std::string> keys;
        functions->qpdf_oh_begin_dict_key_iter(q, info);
        while (functions->qpdf_oh_dict_more_keys(q))
            keys.emplace_back(functions->qpdf_oh_dict_next_key(q));
        for (auto const& key : keys) {
            std::string_view name = key;
            if (name.starts_with('/'))
                name.remove_prefix(1);
            // The lookup needs the key with its slash, "/Title", while the result carries "Title".
            facts.info.emplace_back(utf8_lossy(name), info_value(doc, functions->qpdf_oh_get_key(q, info, key.c_str())));
        }
    }
    // An object that fails to resolve leaves an error behind; it does not fail the read.
    return facts;
}

Result<std::optional<std::array<double, 4>>> read_page_box(std::string_view bytes, uint64_t page)
{
    Api const* functions = TRY(api());
    Document doc(*functions);
    TRY(doc.load(bytes));
    qpdf_data q = doc.data();
    int count = functions->qpdf_get_num_pages(q);
    if (count < 0)
        return TanvoError(doc.error_text());
    if (count == 0)
        return std::optional<std::array<double, 4>>();
    // In a document of 3 pages, page 3 gives index 2, while pages 0 and 4 both give index 0.
    size_t index = page >= 1 && page <= uint64_t(count) ? size_t(page - 1) : 0;
    qpdf_oh node = functions->qpdf_get_page_n(q, index);
    std::array<double, 4> const fallback { 0.0, 0.0, 595.0, 842.0 };
    // Climbs from the page towards the root, and the nearest /MediaBox wins. At the root /Parent
    // is missing, which yields a null object and ends the loop.
    for (int depth = 0; depth < MAX_PAGE_TREE_DEPTH && functions->qpdf_oh_is_dictionary(q, node); ++depth) {
        if (functions->qpdf_oh_has_key(q, node, "/MediaBox")) {
            qpdf_oh box = functions->qpdf_oh_get_key(q, node, "/MediaBox");
            // An unusable box ends the search with the default; the parents are not asked.
            if (!functions->qpdf_oh_is_array(q, box) || functions->qpdf_oh_get_array_n_items(q, box) < 4)
                return std::optional(fallback);
            return std::optional(box_values(doc, box));
        }
        node = functions->qpdf_oh_get_key(q, node, "/Parent");
    }
    return std::optional(fallback);
}

Result<std::string> encrypt_pdf(std::string_view bytes, Encryption const& settings)
{
    Api const* functions = TRY(api());
    Document doc(*functions);
    TRY(doc.load(bytes));
    qpdf_data q = doc.data();
    // The write must be set up before the encryption parameters, which apply to the writer made
    // here.
    if (functions->qpdf_init_write_memory(q) & QPDF_ERRORS)
        return TanvoError(doc.error_text());
    // The flags are plain integers matched by position, so a swapped pair would still compile. The
    // last argument has the metadata encrypted as well.
    functions->qpdf_set_r6_encryption_parameters2(q, settings.user_password.c_str(), settings.owner_password.c_str(),
        settings.accessibility, settings.copy, settings.assemble, settings.annotate, settings.fill, settings.modify,
        settings.print ? qpdf_r3p_full : qpdf_r3p_none, 1);
    if (functions->qpdf_write(q) & QPDF_ERRORS)
        return TanvoError(doc.error_text());
    // The buffer belongs to the library handle; the string copies it before `doc` is cleaned up on
    // return.
    auto const* buffer = functions->qpdf_get_buffer(q);
    return std::string(reinterpret_cast<char const*>(buffer), functions->qpdf_get_buffer_length(q));
}

}
