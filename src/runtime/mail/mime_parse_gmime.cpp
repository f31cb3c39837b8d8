// The part tree through GMime, opened by name at the first parse. Only its headers are compiled
// in; every call goes through the table below.
#include "runtime/mail/mime_parse.h"

#include "runtime/library_loader.h"
#include "value.h"

#include <gmime/gmime.h>

#include <array>
#include <mutex>

namespace tanvo::mail {

namespace {

// decltype does not evaluate its operand, so each field takes its exact signature from the headers
// without a link-time reference. GMime's own type-check macros would call the library directly,
// which is why the code below goes through Walker::is instead.
struct Api {
    decltype(&g_mime_init) init;
    decltype(&g_mime_stream_mem_new_with_buffer) stream_mem;
    decltype(&g_mime_parser_new_with_stream) parser_new;
    decltype(&g_mime_parser_construct_message) construct_message;
    decltype(&g_mime_message_get_mime_part) message_part;
    decltype(&g_mime_multipart_get_type) multipart_type;
    decltype(&g_mime_part_get_type) part_type;
    decltype(&g_mime_text_part_get_type) text_part_type;
    decltype(&g_mime_message_part_get_type) message_part_type;
    decltype(&g_mime_multipart_get_count) multipart_count;
    decltype(&g_mime_multipart_get_part) multipart_part;
    decltype(&g_mime_object_get_content_type_parameter) content_type_parameter;
    decltype(&g_mime_message_part_get_message) embedded_message;
    decltype(&g_mime_text_part_get_text) text_of;
    decltype(&g_mime_object_get_content_type) content_type;
    decltype(&g_mime_content_type_is_type) content_type_is;
    decltype(&g_mime_object_get_header_list) header_list;
    decltype(&g_mime_header_list_get_count) header_count;
    decltype(&g_mime_header_list_get_header_at) header_at;
    decltype(&g_mime_header_get_offset) header_offset;
    decltype(&g_mime_part_get_content) part_content;
    decltype(&g_mime_data_wrapper_get_stream) wrapper_stream;
    decltype(&g_mime_part_is_attachment) is_attachment;
    decltype(&g_mime_object_get_disposition) disposition;
    decltype(&g_type_check_instance_is_a) is_a;
    decltype(&g_object_unref) unref;
    decltype(&g_free) free;
};

// The pointers in api may be called only while failure is empty, so callers test failure first.
struct Loaded {
    Api api {};
    std::string failure;
};

Loaded const& loaded()
{
    // A local static is initialised once, and threads arriving meanwhile wait for it. A failure is
    // kept as well, so the library is not tried again in this process.
    static Loaded const state = [] {
        Loaded out;
        auto opened = runtime::open_library({ "libgmime-3.0.so.0", "libgmime-3.0.so" });
        if (auto* message = std::get_if<std::string>(&opened)) {
            out.failure = "the MIME library could not be loaded: " + *message;
            return out;
        }
        void* lib = std::get<void*>(opened);
        std::string missing;
        auto sym = [&](auto& slot, char const* name) {
            // The slot arrives as a reference, so the reference is stripped to get the function
            // pointer type to cast to.
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(runtime::library_symbol(lib, name, missing));
        };
        Api& a = out.api;
        sym(a.init, "g_mime_init");
        sym(a.stream_mem, "g_mime_stream_mem_new_with_buffer");
        sym(a.parser_new, "g_mime_parser_new_with_stream");
        sym(a.construct_message, "g_mime_parser_construct_message");
        sym(a.message_part, "g_mime_message_get_mime_part");
        sym(a.multipart_type, "g_mime_multipart_get_type");
        sym(a.part_type, "g_mime_part_get_type");
        sym(a.text_part_type, "g_mime_text_part_get_type");
        sym(a.message_part_type, "g_mime_message_part_get_type");
        sym(a.multipart_count, "g_mime_multipart_get_count");
        sym(a.multipart_part, "g_mime_multipart_get_part");
        sym(a.content_type_parameter, "g_mime_object_get_content_type_parameter");
        sym(a.embedded_message, "g_mime_message_part_get_message");
        sym(a.text_of, "g_mime_text_part_get_text");
        sym(a.content_type, "g_mime_object_get_content_type");
        sym(a.content_type_is, "g_mime_content_type_is_type");
        sym(a.header_list, "g_mime_object_get_header_list");
        sym(a.header_count, "g_mime_header_list_get_count");
        sym(a.header_at, "g_mime_header_list_get_header_at");
        sym(a.header_offset, "g_mime_header_get_offset");
        sym(a.part_content, "g_mime_part_get_content");
        sym(a.wrapper_stream, "g_mime_data_wrapper_get_stream");
        sym(a.is_attachment, "g_mime_part_is_attachment");
        sym(a.disposition, "g_mime_object_get_disposition");
        // These last three belong to GObject and GLib, on which GMime depends, but are looked up
        // through the same handle.
        sym(a.is_a, "g_type_check_instance_is_a");
        sym(a.unref, "g_object_unref");
        sym(a.free, "g_free");
        if (!missing.empty()) {
            out.failure = "the MIME library lacks " + missing;
            return out;
        }
        // GMime has to be initialised before its other functions are used; this happens only once
        // the table is complete.
        a.init();
        return out;
    }();
    return state;
}

// The word must be given in lower case, as only the text's letters are folded.
bool ascii_ieq_at(std::string_view text, size_t at, std::string_view word)
{
    if (at + word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// GMime descends into nested containers recursively; counting every place that could open one
// bounds that depth without parsing.
bool nesting_within_bound(std::string_view text)
{
    size_t containers = 0;
    for (size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
        // In "multipart/mixed" the nine letters before the slash match; "message/rfc822" needs
        // seven. The tests on i keep the unsigned subtraction from wrapping. Siblings and mentions
        // in body text count too, so the 257th match refuses the text however shallow its real
        // nesting is.
        if ((i >= 9 && ascii_ieq_at(text, i - 9, "multipart")) || (i >= 7 && ascii_ieq_at(text, i - 7, "message"))) {
            if (++containers > MAX_MIME_NESTING)
                return false;
        }
    }
    return true;
}

// Flattens GMime's tree into a list in which a container stands before its members. The table and
// the text are only referenced and must outlive the walker. Offsets are byte positions in that
// text, so it has to be the one the parser was given. Call take after walk, as it moves the list
// out.
class Walker {
public:
    Walker(Api const& api, std::string_view text) : m_api(api), m_text(text) {}

    bool is(void* object, GType type) const
    {
        return object && m_api.is_a(static_cast<GTypeInstance*>(object), type);
    }

    // The first header's offset marks where an object begins. Nullopt means there are no headers
    // or their position is unknown, and walk then looks for another start.
    std::optional<size_t> first_header_offset(GMimeObject* object) const
    {
        GMimeHeaderList* list = m_api.header_list(object);
        if (!list || m_api.header_count(list) <= 0)
            return std::nullopt;
        gint64 offset = m_api.header_offset(m_api.header_at(list, 0));
        if (offset < 0)
            return std::nullopt;
        return static_cast<size_t>(offset);
    }

    // Appends the object and everything in it; gives the end of its body.
    size_t walk(GMimeObject* object, size_t depth, std::optional<size_t> start_hint)
    {
        // The slot is taken before the members are walked, so a multipart with two leaves gets
        // index 0 and they get 1 and 2. It is kept as an index because the recursion grows the
        // vector and could leave a reference dangling.
        size_t index = m_parts.size();
        m_parts.push_back(ParsedPart {});
        std::optional<size_t> start = start_hint ? start_hint : first_header_offset(object);
        size_t end = 0;
        PartKind kind = PartKind::Binary;
        // The pre-scan keeps texts this deep from the parser; the walk stays bounded on its own.
        bool const deep = depth > MAX_MIME_NESTING;
        // A container beyond the depth limit matches none of the branches: it is recorded as
        // Binary and its members are not visited.
        if (!deep && is(object, m_api.multipart_type())) {
            kind = PartKind::Multipart;
            auto* multipart = reinterpret_cast<GMimeMultipart*>(object);
            int count = m_api.multipart_count(multipart);
            for (int i = 0; i < count; ++i) {
                size_t child_end = walk(m_api.multipart_part(multipart, i), depth + 1, std::nullopt);
                // A member whose end is unknown reports 0; taking the maximum keeps it from
                // pulling the container's end back.
                end = std::max(end, child_end);
            }
            // The parameter as written: the library's own boundary getter makes one up where it is
            // missing, and re-encoding a long parameter list for it can take gigabytes.
            end = std::max(end, closing_boundary_end(m_api.content_type_parameter(object, "boundary"), end));
        } else if (!deep && is(object, m_api.message_part_type())) {
            kind = PartKind::Message;
            GMimeMessage* inner = m_api.embedded_message(reinterpret_cast<GMimeMessagePart*>(object));
            if (inner) {
                GMimeObject* inner_part = m_api.message_part(inner);
                // The inner part is given the start of the embedded message's own header lines, so
                // its range takes in lines such as Subject and From.
                if (inner_part)
                    end = walk(inner_part, depth + 1, first_header_offset(reinterpret_cast<GMimeObject*>(inner)));
            }
        } else if (is(object, m_api.part_type())) {
            auto* part = reinterpret_cast<GMimePart*>(object);
            if (GMimeDataWrapper* content = m_api.part_content(part)) {
                if (GMimeStream* stream = m_api.wrapper_stream(content)) {
                    // The stream's bounds serve directly as offsets in the text. A negative
                    // bound_end means the stream has no set end, and end then stays 0.
                    if (stream->bound_end >= 0)
                        end = static_cast<size_t>(stream->bound_end);
                    // A part without header lines begins where its content begins.
                    if (!start && stream->bound_start >= 0)
                        start = static_cast<size_t>(stream->bound_start);
                }
            }
            bool attachment = m_api.is_attachment(part);
            GMimeContentType* type = m_api.content_type(object);
            bool text_part = is(object, m_api.text_part_type());
            if (text_part && !attachment && type && m_api.content_type_is(type, "text", "html"))
                kind = PartKind::Html;
            else if (text_part && !attachment && type && m_api.content_type_is(type, "text", "*"))
                kind = PartKind::PlainText;
            else if (char const* disposition = m_api.disposition(object);
                     disposition && std::string_view(disposition) == "inline")
                kind = PartKind::InlineBinary;
            if (kind == PartKind::PlainText || kind == PartKind::Html) {
                // The decoded string is owned by the caller and must go back through g_free, after
                // utf8_lossy has read it. On null the text stays empty.
                if (char* decoded = m_api.text_of(reinterpret_cast<GMimeTextPart*>(object))) {
                    m_parts[index].text = utf8_lossy(decoded);
                    m_api.free(decoded);
                }
            }
        }
        ParsedPart& out = m_parts[index];
        out.kind = kind;
        // With no known start the part becomes an empty range at its end.
        out.start = start.value_or(end);
        out.end = end;
        return end;
    }

    std::vector<ParsedPart> take() { return std::move(m_parts); }

private:
    // The closing delimiter is not a part of any member; the container ends after it.
    size_t closing_boundary_end(char const* boundary, size_t from) const
    {
        // Without a usable boundary the container ends with its last member.
        if (!boundary || !*boundary || from > m_text.size())
            return from;
        std::string delimiter = "--" + std::string(boundary) + "--";
        // The search starts at the last member's end, so the same characters inside a member are
        // not taken. For boundary "b1" found at 40, "--b1--" adds 6 and the end is 46; the line
        // break after it is left out.
        size_t at = m_text.find(delimiter, from);
        if (at == std::string_view::npos)
            return from;
        return at + delimiter.size();
    }

    Api const& m_api;
    std::string_view m_text;
    std::vector<ParsedPart> m_parts;
};

std::mutex& parse_lock()
{
    static std::mutex lock;
    return lock;
}

Result<std::vector<ParsedPart>> parse_uncached(std::string_view text)
{
    TanvoError const refused("email_parse failed to parse MIME message");
    // This check comes before loaded(), so a text refused here does not open the library.
    if (!nesting_within_bound(text))
        return refused;
    Loaded const& lib = loaded();
    if (!lib.failure.empty())
        return TanvoError("email_parse " + lib.failure);
    Api const& api = lib.api;
    // GMime's type system and charset tables are process-wide; parsing is kept to one thread.
    std::lock_guard guard(parse_lock());
    GMimeStream* stream = api.stream_mem(text.data(), text.size());
    if (!stream)
        return refused;
    GMimeParser* parser = api.parser_new(stream);
    // The parser holds its own reference to the stream, so ours is dropped at once, which also
    // covers the failure return below.
    api.unref(stream);
    if (!parser)
        return refused;
    GMimeMessage* message = api.construct_message(parser, nullptr);
    api.unref(parser);
    if (!message)
        return refused;
    std::vector<ParsedPart> parts;
    // The top part is borrowed from the message and is not released here. The message must
    // therefore stay alive until the walk is done; the collected parts are copies and outlast it.
    if (GMimeObject* top = api.message_part(message)) {
        Walker walker(api, text);
        walker.walk(top, 0, size_t(0));
        parts = walker.take();
        // walk adds at least one entry, so front() exists. Its range is widened to the whole text,
        // whatever offsets the parser reported.
        parts.front().start = 0;
        parts.front().end = text.size();
    }
    api.unref(message);
    if (parts.empty())
        return refused;
    return parts;
}

// A script reads one message through several members (its size, each body, each part), and each
// would parse it again. The last few texts parsed on this thread are kept with their parts; a
// text is found again by its bytes, so a changed `data` field or another message never matches.
struct RecentParse {
    // Empty parts mark an unused slot, which works because parse_uncached never succeeds with an
    // empty list.
    std::string text;
    std::vector<ParsedPart> parts;
};

constexpr size_t RECENT_PARSES = 4;
// 4 MiB, so the kept texts take at most 16 MiB per thread, their parts not counted.
constexpr size_t MAX_KEPT_TEXT = size_t(4) << 20;

}

Result<std::vector<ParsedPart>> parse_message(std::string_view text)
{
    thread_local std::array<RecentParse, RECENT_PARSES> recent;
    thread_local size_t next_slot = 0;
    // The slots belong to this thread, so a hit needs neither the parse lock nor the library.
    for (auto const& entry : recent) {
        if (!entry.parts.empty() && entry.text == text)
            return entry.parts;
    }
    auto parsed = parse_uncached(text);
    // Errors are not kept, so a refused text is examined anew each time. A text of exactly 4 MiB
    // is still kept.
    if (parsed.is_error() || text.size() > MAX_KEPT_TEXT)
        return parsed;
    RecentParse& slot = recent[next_slot];
    // Slots are reused in turn, 0 to 3 and then 0 again, so a fifth text replaces the first. A hit
    // does not renew its slot.
    next_slot = (next_slot + 1) % RECENT_PARSES;
    slot.text.assign(text);
    slot.parts = parsed.value();
    return parsed;
}

}
