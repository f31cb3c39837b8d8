// The run-time bridge to libxml2, libxslt and libexslt: opened by file name on first use, all
// three or none, never linked. The headers give the functions' types only.
//
// What the libraries may do is narrowed once at load: no external entity is ever fetched, and
// style sheets may not read or write files, make folders or reach the network. Their error
// handlers are per thread in libxml2, so each call silences them on its own thread first.
#include "config.h"
#include "runtime/xml/xpath.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <list>
#include <mutex>
#include <utility>
#include <variant>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace tanvo::runtime::xml::xml_libxslt {

namespace {

// Each row names the library handle to search and the function to find there. The list is expanded
// twice, into the fields of Libraries and into the lookups in load, so a new function needs one
// row here. Each row is mandatory: a library without that function makes the whole load fail.
#define TANVO_ENUMERATE_XML_FUNCTIONS(M)    \
    M(xml2, xmlReadMemory)                  \
    M(xml2, xmlFreeDoc)                     \
    M(xml2, xmlXPathNewContext)             \
    M(xml2, xmlXPathFreeContext)            \
    M(xml2, xmlXPathRegisterNs)             \
    M(xml2, xmlXPathEvalExpression)         \
    M(xml2, xmlXPathFreeObject)             \
    M(xml2, xmlXPathCastToString)           \
    M(xml2, xmlNodeGetContent)              \
    M(xml2, xmlBufferCreate)                \
    M(xml2, xmlBufferContent)               \
    M(xml2, xmlBufferFree)                  \
    M(xml2, xmlNodeDump)                    \
    M(xml2, xmlDocDumpMemory)               \
    M(xslt, xsltParseStylesheetDoc)         \
    M(xslt, xsltApplyStylesheet)            \
    M(xslt, xsltSaveResultToString)         \
    M(xslt, xsltFreeStylesheet)             \
    M(exslt, exsltRegisterAll)              \
    M(xml2, xmlInitParser)                  \
    M(xml2, xmlSetExternalEntityLoader)     \
    M(xml2, xmlSetGenericErrorFunc)         \
    M(xml2, xmlSetStructuredErrorFunc)      \
    M(xslt, xsltSetGenericErrorFunc)        \
    M(xslt, xsltNewSecurityPrefs)           \
    M(xslt, xsltSetSecurityPrefs)           \
    M(xslt, xsltSecurityForbid)             \
    M(xslt, xsltSetDefaultSecurityPrefs)

// A plain bundle of handles and function pointers with no destructor. Copies share the same
// handles, and closing them is an explicit step through close_all.
struct Libraries {
// decltype does not evaluate its operand, so the header's declaration gives the pointer type
// without making the program need the symbol at link time.
#define M(library, name) decltype(&::name) name = nullptr;
    TANVO_ENUMERATE_XML_FUNCTIONS(M)
#undef M
    void* xml2 = nullptr;
    void* xslt = nullptr;
    void* exslt = nullptr;
};

using LoadResult = std::variant<Libraries, std::string>;

std::string joined(std::vector<std::string> const& names)
{
    std::string out;
    for (auto const& name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

// Tries the names in order and answers the first handle that opens. When none does, the message
// lists them all, as in "could not load any of libxml2.so.2, libxml2.so".
std::variant<void*, std::string> open_library(std::vector<std::string> const& names)
{
    for (auto const& name : names) {
        // RTLD_NOW resolves the library's undefined functions while opening, so one that cannot be
        // resolved fails here and not in the middle of a later call.
        if (void* handle = dlopen(name.c_str(), RTLD_NOW))
            return handle;
    }
    return "could not load any of " + joined(names);
}

void close_all(Libraries const& libraries)
{
    // The reverse of the opening order, so users go before what they use. Null handles are
    // skipped, which lets load call this with only some of the libraries open.
    for (void* handle : { libraries.exslt, libraries.xslt, libraries.xml2 }) {
        if (handle)
            dlclose(handle);
    }
}

LoadResult load(LibraryNames const& names)
{
    Libraries libraries;
    std::vector<std::string> const* lists[] = { &names.xml2, &names.xslt, &names.exslt };
    void** handles[] = { &libraries.xml2, &libraries.xslt, &libraries.exslt };
    // libxml2 comes first because the other two are built on it. A failure at any step closes what
    // the earlier steps opened, so the result holds three handles or none.
    for (size_t i = 0; i < 3; ++i) {
        auto opened = open_library(*lists[i]);
        if (auto* failure = std::get_if<std::string>(&opened)) {
            close_all(libraries);
            return std::move(*failure);
        }
        *handles[i] = std::get<void*>(opened);
    }
// The macro's library argument picks the handle field and #name gives dlsym its text. The first
// symbol that is missing closes all three libraries and is named in the error.
#define M(library, name)                                                                      \
    libraries.name = reinterpret_cast<decltype(&::name)>(dlsym(libraries.library, #name)); \
    if (!libraries.name) {                                                                    \
        close_all(libraries);                                                                 \
        return std::string("missing symbol `" #name "`");                                     \
    }
    TANVO_ENUMERATE_XML_FUNCTIONS(M)
#undef M
    return libraries;
}

LibraryNames const& default_names()
{
    // The names with a version suffix come first, as their number marks the binary interface; the
    // bare names are the second choice.
    static LibraryNames const names {
        { "libxml2.so.2", "libxml2.so" },
        { "libxslt.so.1", "libxslt.so" },
        { "libexslt.so.0", "libexslt.so" },
    };
    return names;
}

// A null input tells libxml2 that the entity could not be loaded. Text handed to xmlReadMemory
// does not pass through this loader, so parsing from memory goes on working.
xmlParserInputPtr refuse_entity(char const*, char const*, xmlParserCtxtPtr) { return nullptr; }
void silent_generic(void*, char const*, ...) {}
// A template, so that the conversion to the handler's pointer type picks the parameter list and
// this code need not spell it out.
template<typename... Args>
void silent(Args...) {}

// False when the security settings cannot be made: a sheet could then reach the file system.
bool restrict_libraries(Libraries const& libraries)
{
    // Must come after every symbol is resolved and before the first parse or transform; loaded()
    // runs it inside its call_once, ahead of storing the result that other callers read.
    libraries.xmlInitParser();
    libraries.exsltRegisterAll();
    libraries.xmlSetExternalEntityLoader(refuse_entity);
    libraries.xsltSetGenericErrorFunc(nullptr, silent_generic);
    xsltSecurityPrefsPtr prefs = libraries.xsltNewSecurityPrefs();
    if (!prefs)
        return false;
    for (auto option : { XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
             XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK }) {
        // The setter answers 0 on success. One refused setting is enough to give up, since a
        // partly applied set of limits would not be the one promised above.
        if (libraries.xsltSetSecurityPrefs(prefs, option, libraries.xsltSecurityForbid) != 0)
            return false;
    }
    // Kept for the life of the process, as every transform context starts from it.
    libraries.xsltSetDefaultSecurityPrefs(prefs);
    return true;
}

// True only when the variable is set and parse_bool reads it as false. An unset variable and a
// text that parse_bool rejects both leave the libraries on.
bool switched_off()
{
    auto value = environment_value("TANVO_XML_LIBRARIES");
    if (!value)
        return false;
    auto parsed = parse_bool(*value);
    return !parsed.is_error() && !parsed.value();
}

// The outcome is settled once for the process, failure included: a library installed later, or a
// change to the environment variable, has no effect until a restart. Threads that arrive during
// the first load wait in call_once.
LoadResult const& loaded()
{
    static std::once_flag once;
    static LoadResult* cell = nullptr;
    std::call_once(once, [] {
        if (switched_off()) {
            LibraryNames none { { "libxml2.so.2", "libxml2.so" }, {}, {} };
            // Words the failure just as open_library does when libxml2 is not found, so callers
            // handle one kind of message for both cases.
            cell = new LoadResult(std::string("could not load any of ") + joined(none.xml2));
            return;
        }
        auto result = load(default_names());
        if (auto* libraries = std::get_if<Libraries>(&result); libraries && !restrict_libraries(*libraries))
            result = std::string("libxslt could not set its security preferences");  // stays loaded, unused
        cell = new LoadResult(std::move(result));  // never released: the libraries stay loaded
    });
    return *cell;
}

// The entry step of evaluate_xpath and transform_xml, to be called on the thread that will do the
// work. The pointer it answers stays valid for the life of the process, because loaded() does not
// release its cell.
Result<Libraries const*> libraries()
{
    auto const& state = loaded();
    if (auto const* failure = std::get_if<std::string>(&state))
        return TanvoError(*failure);
    Libraries const& libraries = std::get<Libraries>(state);
    libraries.xmlSetGenericErrorFunc(nullptr, silent_generic);
    libraries.xmlSetStructuredErrorFunc(nullptr, silent);
    return &libraries;
}

// A C function reads a text up to its first nul, so "a\0b" would be cut to "a" unnoticed; such a
// text is refused instead. The copy also gives callers a terminated string, which a string_view
// does not promise. The role opens the error message.
Result<std::string> cstring(std::string_view text, std::string_view role)
{
    if (text.find('\0') != std::string_view::npos)
        return TanvoError(std::string(role) + " contains a nul byte");
    return std::string(text);
}

// Texts the libraries allocate for the caller come from malloc (their default xmlFree).
std::string owned_text(xmlChar* text)
{
    // Null becomes empty text, so a caller that must tell failure from emptiness has to test the
    // pointer before calling, as document_to_string does.
    if (!text)
        return {};
    std::string out = utf8_lossy(reinterpret_cast<char const*>(text));
    std::free(text);
    return out;
}

// For text that stays the property of a node or a buffer: it is copied and not freed. Passing such
// a pointer to owned_text would free memory the library still uses.
std::string borrowed_text(xmlChar const* text)
{
    return text ? utf8_lossy(reinterpret_cast<char const*>(text)) : std::string();
}

// Frees what it holds on every road out.
template<typename T, typename Free>
class Owned {
public:
    // The free function is a pointer out of Libraries, so it is handed over at run time. A null
    // pointer is accepted: callers build the guard around a library result first and test get()
    // afterwards.
    Owned(T* pointer, Free free) : m_pointer(pointer), m_free(free) {}
    ~Owned()
    {
        if (m_pointer)
            m_free(m_pointer);
    }
    Owned(Owned const&) = delete;
    Owned& operator=(Owned const&) = delete;
    T* get() const { return m_pointer; }
    // Gives up ownership without freeing, for an object that something else now owns; the
    // destructor then finds null and does nothing.
    T* release() { return std::exchange(m_pointer, nullptr); }

private:
    T* m_pointer;
    Free m_free;
};

Result<xmlDocPtr> parse_xml(Libraries const& libraries, std::string_view text)
{
    auto source = TRY(cstring(text, "XML source"));
    // The length goes to libxml2 as an int, whose largest value is 2147483647. The test comes
    // before the cast, which would otherwise turn a larger size into a wrong number.
    if (source.size() >= 2147483648ULL)
        return TanvoError("XML source is too large for libxml2");
    // XML_PARSE_NONET keeps the parser itself off the network. On success the caller owns the
    // document and must free it or hand it to a guard.
    xmlDocPtr document = libraries.xmlReadMemory(source.data(), static_cast<int>(source.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!document)
        return TanvoError("libxml2 could not parse XML");
    return document;
}

Result<std::string> document_to_string(Libraries const& libraries, xmlDocPtr document)
{
    if (!document)
        return std::string();
    xmlChar* text = nullptr;
    int size = 0;
    // The library allocates the text and sets both out parameters. A pointer that is still null is
    // the sign of failure; otherwise owned_text copies the text and frees it.
    libraries.xmlDocDumpMemory(document, &text, &size);
    if (!text)
        return TanvoError("libxml2 could not serialize XML document");
    return owned_text(text);
}

std::string node_content(Libraries const& libraries, xmlNodePtr node)
{
    return owned_text(libraries.xmlNodeGetContent(node));
}

// Puts the prefix as written in the document before the local name, as in "xlink:href". A node
// with no namespace, or in a default namespace without a prefix, gives the local name alone.
std::string qualified_name(xmlNodePtr node)
{
    std::string name = borrowed_text(node->name);
    if (node->ns && node->ns->prefix)
        return borrowed_text(node->ns->prefix) + ":" + name;
    return name;
}

Result<std::string> node_markup(Libraries const& libraries, xmlNodePtr node)
{
    Owned buffer(libraries.xmlBufferCreate(), libraries.xmlBufferFree);
    if (!buffer.get())
        return TanvoError("libxml2 could not allocate XML buffer");
    // The two zeros are the indentation level and the format flag: the markup comes out as it
    // stands, with no white space added.
    if (libraries.xmlNodeDump(buffer.get(), node->doc, node, 0, 0) < 0)
        return TanvoError("libxml2 could not serialize XML node");
    // The text belongs to the buffer, so it is copied before the guard frees the buffer on return.
    return borrowed_text(libraries.xmlBufferContent(buffer.get()));
}

Result<void> add_node(Libraries const& libraries, xmlNodePtr node, std::vector<XPathValue>& out)
{
    using Kind = XPathValue::Kind;
    // Turns one selected node into a value that no longer depends on the document. Elements,
    // entity references and fragments carry markup, attributes and processing instructions a name
    // and a content, and text, CDATA and comments their content alone.
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_DOCUMENT_FRAG_NODE:
        out.push_back({ Kind::Element, TRY(node_markup(libraries, node)), {} });
        break;
    case XML_ATTRIBUTE_NODE: out.push_back({ Kind::Attribute, qualified_name(node), node_content(libraries, node) }); break;
    case XML_TEXT_NODE: out.push_back({ Kind::Text, node_content(libraries, node), {} }); break;
    case XML_CDATA_SECTION_NODE: out.push_back({ Kind::CData, node_content(libraries, node), {} }); break;
    case XML_COMMENT_NODE: out.push_back({ Kind::Comment, node_content(libraries, node), {} }); break;
    case XML_PI_NODE: out.push_back({ Kind::ProcessingInstruction, borrowed_text(node->name), node_content(libraries, node) }); break;
    case XML_DOCUMENT_NODE:
        out.push_back({ Kind::Document, TRY(document_to_string(libraries, reinterpret_cast<xmlDocPtr>(node))), {} });
        break;
    // Other node types, such as namespace nodes, add nothing, so the answer may hold fewer values
    // than the node set.
    default: break;
    }
    return {};
}

// The shortest text that reads back as the same number, with no exponent.
std::string plain_decimal(double number)
{
    // Room for the longest fixed form: about 309 digits for the largest double, and for the
    // smallest a sign, "0." and some 324 decimals.
    char buffer[400];
    // to_chars without a format picks the shorter of fixed and scientific notation, so even 100000
    // comes out as "1e+05" and needs the second pass below.
    auto shortest = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, static_cast<size_t>(shortest.ptr - buffer));
    if (text.find_first_of("eE") == std::string_view::npos)
        return std::string(text);
    // Write as many digits as the shortest form holds, in fixed notation.
    size_t mantissa_digits = 0;
    for (char c : text.substr(0, text.find_first_of("eE")))
        mantissa_digits += c >= '0' && c <= '9';
    int exponent = std::atoi(std::string(text.substr(text.find_first_of("eE") + 1)).c_str());
    // The digits after the first, less the exponent, are the decimals needed. For "1.5e-07" that
    // is 2 - 1 + 7 = 8, giving 0.00000015. For "1e+21" it is negative and becomes 0, giving a
    // whole number.
    int decimals = std::max(0, static_cast<int>(mantissa_digits) - 1 - exponent);
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, decimals);
    return std::string(buffer, fixed.ptr);
}

// XPath 1.0 string literals have no escape character. A text takes whichever quote it does not
// contain, and one that contains both has to be put together with concat.
std::string quoted_text(std::string const& text)
{
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    if (text.find('"') == std::string::npos)
        return "\"" + text + "\"";
    std::string out = "concat(";
    size_t start = 0;
    bool first = true;
    // Cuts the text at its single quotes and joins the pieces with a quote in double quotes: a'b"c
    // becomes concat('a', "'", 'b"c'). This is reached only with a single quote in the text, so
    // concat gets at least three arguments. A quote at either end gives an empty piece.
    while (true) {
        size_t quote = text.find('\'', start);
        if (!first)
            out += ", \"'\", ";
        first = false;
        out += "'" + text.substr(start, quote == std::string::npos ? std::string::npos : quote - start) + "'";
        if (quote == std::string::npos)
            break;
        start = quote + 1;
    }
    return out + ")";
}

// Parsed documents and compiled sheets kept for the next call with the same text, which is
// their key. An object is taken out while a call uses it, so no two threads ever share one and a
// failed call never puts back what it may have left half changed.
template<typename T>
class IdlePool {
public:
    using Free = void (*)(T*);
    IdlePool(size_t max_entries, size_t max_bytes) : m_max_entries(max_entries), m_max_bytes(max_bytes) {}

    // The idle object kept under the text, with the text, or nothing.
    std::optional<std::pair<T*, std::string>> take(std::string_view key)
    {
        std::lock_guard lock(m_mutex);
        for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
            // The whole text is compared, not a hash, so a match means the object was made from
            // exactly this text.
            if (entry->key == key) {
                std::pair<T*, std::string> taken { entry->object, std::move(entry->key) };
                // The key has moved into the pair by now, so its size is read from there; the
                // moved-from entry no longer has it.
                m_bytes -= taken.second.size();
                m_entries.erase(entry);
                return taken;
            }
        }
        return std::nullopt;
    }

    void give(std::string key, T* object, Free free)
    {
        // Objects to be freed are gathered here and released after the lock is gone, so that
        // freeing a large document does not hold up other threads.
        std::list<Entry> evicted;
        {
            std::lock_guard lock(m_mutex);
            // A text over the whole bound is turned away at once. Let in, it would push out every
            // other entry and then itself.
            if (key.size() > m_max_bytes) {
                evicted.push_back({ std::move(key), object, free });
            } else {
                m_bytes += key.size();
                m_entries.push_front({ std::move(key), object, free });
                // Drops the least recently returned entries until both bounds hold. The new entry
                // fits the byte bound by itself, so the loop ends with it still in place. Two
                // calls that parsed the same text at the same time may leave two entries with one
                // key; take then finds the newer.
                while (m_entries.size() > m_max_entries || m_bytes > m_max_bytes) {
                    m_bytes -= m_entries.back().key.size();
                    evicted.splice(evicted.end(), m_entries, std::prev(m_entries.end()));
                }
            }
        }
        for (auto const& entry : evicted)
            entry.free(entry.object);
    }

private:
    struct Entry {
        std::string key;
        T* object;
        Free free;
    };
    // Guards the list and the byte count, which must change together: m_bytes is the sum of the
    // key sizes in m_entries.
    std::mutex m_mutex;
    std::list<Entry> m_entries;  // the most recently returned first
    size_t m_bytes = 0;
    size_t const m_max_entries;
    size_t const m_max_bytes;
};

// Never released, like the libraries themselves. An idle document holds several times its
// text's size, so the bound is on the text.
IdlePool<xmlDoc>& idle_documents()
{
    // At most 4 documents and 16 MiB of text. The pool is made with new and not deleted, so no
    // destructor runs at exit while another thread may still be returning an object.
    static auto* pool = new IdlePool<xmlDoc>(4, 16u << 20);
    return *pool;
}

IdlePool<xsltStylesheet>& idle_sheets()
{
    // At most 32 sheets and 4 MiB of text: more entries than for documents, with a smaller bound
    // on the text.
    static auto* pool = new IdlePool<xsltStylesheet>(32, 4u << 20);
    return *pool;
}

std::atomic<size_t> g_documents_parsed { 0 };
std::atomic<size_t> g_sheets_compiled { 0 };

// A pooled object for one call: back to its pool when the call keeps it, else freed.
template<typename T>
class Lease {
public:
    using Free = void (*)(T*);
    Lease(IdlePool<T>& pool, Free free) : m_pool(pool), m_free(free) {}
    ~Lease()
    {
        // Nothing is held when the parse or compile failed before hold(), or when the object was
        // moved to another lease.
        if (!m_object)
            return;
        if (m_keep)
            m_pool.give(std::move(m_key), m_object, m_free);
        else
            m_free(m_object);
    }
    // Clears the pointer in the source, so the object is returned or freed once, by the new lease.
    // This lets source_document build a lease and hand it out.
    Lease(Lease&& other) noexcept
        : m_pool(other.m_pool)
        , m_free(other.m_free)
        , m_object(std::exchange(other.m_object, nullptr))
        , m_key(std::move(other.m_key))
        , m_keep(other.m_keep)
    {
    }
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;
    Lease& operator=(Lease&&) = delete;

    // Expects an empty lease, as an object already held would be overwritten and not freed. The
    // key must be the text the object was made from, since the pool will offer it for that text.
    void hold(T* object, std::string key)
    {
        m_object = object;
        m_key = std::move(key);
    }
    T* get() const { return m_object; }
    // Said once the call has used the object without failing and left it as it found it.
    void keep() { m_keep = true; }

private:
    IdlePool<T>& m_pool;
    Free m_free;
    T* m_object = nullptr;
    std::string m_key;
    bool m_keep = false;
};

// xsl:strip-space removes text nodes from the source document itself, so a document such a
// sheet ran over is not the parsed text any more.
bool strips_space(xsltStylesheetPtr style)
{
    // Walks the sheet's siblings and goes down into the imports of each, since a rule in an
    // imported sheet acts on the same source. A true answer costs no more than a fresh parse next
    // time, so doubtful cases may count as true.
    for (; style; style = style->next) {
        if (style->stripSpaces || style->stripAll != 0 || strips_space(style->imports))
            return true;
    }
    return false;
}

// The parsed text, from the pool when an idle one is there.
Result<Lease<xmlDoc>> source_document(Libraries const& lib, std::string_view text)
{
    Lease<xmlDoc> source(idle_documents(), lib.xmlFreeDoc);
    if (auto idle = idle_documents().take(text)) {
        source.hold(idle->first, std::move(idle->second));
    } else {
        // Parsed outside the pool's lock. A failure returns with the lease still empty, so nothing
        // is freed and nothing reaches the pool.
        xmlDocPtr parsed = TRY(parse_xml(lib, text));
        g_documents_parsed.fetch_add(1, std::memory_order_relaxed);
        source.hold(parsed, std::string(text));
    }
    return source;
}

// Fills in the root's missing attributes for either of the two names XSLT allows. The result also
// serves as the pool key, so the lookup and the compile see the same text.
std::string prepared_sheet(std::string_view sheet)
{
    std::string prepared(sheet);
    if (prepared.find("<xsl:stylesheet") != std::string::npos)
        prepared = normalize_xsl_root(std::move(prepared), "xsl:stylesheet");
    if (prepared.find("<xsl:transform") != std::string::npos)
        prepared = normalize_xsl_root(std::move(prepared), "xsl:transform");
    return prepared;
}

}

// The first call loads the libraries. False covers a missing library or symbol, failed security
// settings and the switch in the environment.
bool available() { return std::holds_alternative<Libraries>(loaded()); }

Result<std::vector<XPathValue>> evaluate_xpath(std::string_view document, std::string_view expression,
    NamespacePairs const& namespaces, ContextNode start)
{
    Libraries const& lib = *TRY(libraries());
    Lease<xmlDoc> doc = TRY(source_document(lib, document));
    doc.keep();  // an XPath evaluation never changes the document
    // Declared after the lease, so it is destroyed before it: the context and the result below
    // point into the document, which must not go back to the pool or be freed until both are gone.
    Owned context(lib.xmlXPathNewContext(doc.get()), lib.xmlXPathFreeContext);
    if (!context.get())
        return TanvoError("libxml2 could not create XPath context");
    // Without a context node libxml2 selects nothing for a relative path.
    context.get()->node = reinterpret_cast<xmlNodePtr>(doc.get());
    if (start == ContextNode::DocumentElement) {
        // Comments, processing instructions and a doctype may stand before the root, so the first
        // element is looked for. With <a><b/></a>, the path "b" finds nothing from the document
        // node but finds the element from here. Without an element the document node stays the
        // start.
        for (xmlNodePtr child = doc.get()->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                context.get()->node = child;
                break;
            }
        }
    }
    for (auto const& [prefix, uri] : namespaces) {
        auto prefix_text = TRY(cstring(prefix, "XPath namespace prefix"));
        auto uri_text = TRY(cstring(uri, "XPath namespace URI"));
        // Prefixes must be registered before the evaluation, as an expression that uses an unknown
        // prefix fails. Prefixes declared in the document itself are not taken over.
        lib.xmlXPathRegisterNs(context.get(), reinterpret_cast<xmlChar const*>(prefix_text.c_str()),
            reinterpret_cast<xmlChar const*>(uri_text.c_str()));
    }
    auto expression_text = TRY(cstring(expression, "XPath expression"));
    Owned result(lib.xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(expression_text.c_str()), context.get()),
        lib.xmlXPathFreeObject);
    if (!result.get())
        return TanvoError("libxml2 could not evaluate XPath `" + std::string(expression) + "`");
    std::vector<XPathValue> out;
    if (result.get()->type == XPATH_NODESET) {
        xmlNodeSetPtr nodes = result.get()->nodesetval;
        // A node set that matched nothing may come with null pointers. The answer is then an empty
        // list, not an error.
        if (!nodes || !nodes->nodeTab)
            return out;
        out.reserve(static_cast<size_t>(nodes->nodeNr));
        for (int i = 0; i < nodes->nodeNr; ++i)
            TRY(add_node(lib, nodes->nodeTab[i], out));
        return out;
    }
    // Numbers, booleans and strings become one String value: count(//a) over three such elements
    // answers "3". The library allocates that text, so owned_text frees it.
    out.push_back({ XPathValue::Kind::String, owned_text(lib.xmlXPathCastToString(result.get())), {} });
    return out;
}

Result<std::string> transform_xml(std::string_view document, std::string_view sheet, ValueMap const& variables)
{
    Libraries const& lib = *TRY(libraries());
    Lease<xmlDoc> source = TRY(source_document(lib, document));
    std::string prepared = prepared_sheet(sheet);
    Lease<xsltStylesheet> style(idle_sheets(), lib.xsltFreeStylesheet);
    // Looked up under the prepared text, so a sheet that needed attributes added is found again
    // without being compiled.
    if (auto idle = idle_sheets().take(prepared)) {
        style.hold(idle->first, std::move(idle->second));
    } else {
        // The guard frees the sheet's document if compiling fails; on success the compiled sheet
        // frees it together with itself.
        Owned sheet_document(TRY(parse_xml(lib, prepared)), lib.xmlFreeDoc);
        xsltStylesheetPtr compiled = lib.xsltParseStylesheetDoc(sheet_document.get());
        if (!compiled)
            return TanvoError("libxslt could not parse stylesheet");
        sheet_document.release();  // the compiled sheet owns it now
        g_sheets_compiled.fetch_add(1, std::memory_order_relaxed);
        style.hold(compiled, std::move(prepared));
    }
    // From here to the transform an early return frees both the sheet and the source, because
    // keep() has not been called on either.
    std::vector<std::string> texts;
    texts.reserve(variables.size() * 2);
    for (auto const& [name, value] : variables) {
        texts.push_back(TRY(cstring(name, "XSLT parameter name")));
        texts.push_back(TRY(cstring(xslt_parameter_text(value), "XSLT parameter value")));
    }
    // The pointers are taken only once every text is in place, since a growing vector would move
    // the strings and leave pointers to short ones dangling.
    std::vector<char const*> parameters;
    parameters.reserve(texts.size() + 1);
    for (auto const& text : texts)
        parameters.push_back(text.c_str());
    // The library expects name, value, name, value and a closing null, so two variables make five
    // pointers.
    parameters.push_back(nullptr);

    // Declared after both leases, so the output is freed before the sheet and the source go back
    // to their pools.
    Owned output(lib.xsltApplyStylesheet(style.get(), source.get(), parameters.data()), lib.xmlFreeDoc);
    if (!output.get())
        return TanvoError("libxslt could not apply stylesheet");
    style.keep();
    // Asked after a transform that succeeded, while the sheet is still held. A source that may
    // have lost text nodes is freed and parsed again next time.
    if (!strips_space(style.get()))
        source.keep();
    xmlChar* saved = nullptr;
    int size = 0;
    std::string text;
    // This way of saving follows the sheet's xsl:output. It can succeed and still leave the
    // pointer null when the output is empty, and then the document is written out as plain XML
    // instead.
    if (lib.xsltSaveResultToString(&saved, &size, output.get(), style.get()) < 0 || !saved) {
        if (saved)
            std::free(saved);
        text = TRY(document_to_string(lib, output.get()));
    } else {
        text = owned_text(saved);
    }
    std::string_view view = text;
    std::string_view lead = trim_white_space(view);
    if (lead.starts_with("<?xml")) {
        // Drops the XML declaration and the white space after it, so <?xml version="1.0"?>, a line
        // break and <a/> give <a/>. The search starts at 5, past the opening "<?xml". Output
        // without a declaration keeps its white space.
        if (size_t end = lead.find("?>", 5); end != std::string_view::npos) {
            std::string_view rest = lead.substr(end + 2);
            size_t first = 0;
            while (first < rest.size() && (rest[first] == ' ' || rest[first] == '\t' || rest[first] == '\n' || rest[first] == '\r'))
                ++first;
            return std::string(rest.substr(first));
        }
    }
    return text;
}

std::string xslt_parameter_text(Value const& value)
{
    // libxslt evaluates each parameter as an XPath expression, so the value has to be written as
    // one. A bare word would be read as a path to elements of that name, which is why booleans
    // become function calls and texts are quoted.
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null: return "''";
    case ValueKind::Bool: return value.as_bool() ? "true()" : "false()";
    case ValueKind::SmallInteger:
    case ValueKind::Integer: return render(value);
    case ValueKind::Decimal:
        // XPath 1.0 number literals have no exponent, hence plain_decimal. Infinities and NaN have
        // no literal at all and fall through to a quoted string.
        if (std::isfinite(value.decimal()))
            return plain_decimal(value.decimal());
        break;
    default: break;
    }
    return quoted_text(render(value));
}

// Adds the XSLT namespace and version 1.0 to the first tag of this name if they are not there.
// Attributes already found are left alone, so a second pass adds nothing. With no such tag, or no
// ">" after it, the text comes back unchanged.
std::string normalize_xsl_root(std::string sheet, std::string_view root_name)
{
    size_t start = sheet.find("<" + std::string(root_name));
    if (start == std::string::npos)
        return sheet;
    size_t end = sheet.find('>', start);
    if (end == std::string::npos)
        return sheet;
    std::string_view tag = std::string_view(sheet).substr(start, end - start);
    std::string addition;
    if (tag.find("xmlns:xsl=") == std::string_view::npos)
        addition += " xmlns:xsl=\"" + std::string(XSLT_NAMESPACE_URI) + "\"";
    if (tag.find(" version=") == std::string_view::npos)
        addition += " version=\"1.0\"";
    // The tag is a view into the sheet and is invalid after this insertion, so both attributes are
    // looked up first and added in one step.
    sheet.insert(end, addition);
    return sheet;
}

TransformParses transform_parses_for_testing()
{
    // Counts real work: an object taken from a pool adds nothing, and the XML parse of a sheet is
    // not counted among the documents.
    return { g_documents_parsed.load(), g_sheets_compiled.load() };
}

std::optional<std::string> load_failure_for_testing(LibraryNames const& names)
{
    // A load of its own with the given names: it bypasses the cached outcome and the environment
    // switch and leaves both as they were. nullopt means that all libraries and symbols were
    // found.
    auto result = load(names);
    if (auto* failure = std::get_if<std::string>(&result))
        return *failure;
    // dlopen counts references, so closing these leaves a process-wide load alone.
    close_all(std::get<Libraries>(result));
    return std::nullopt;
}

}
