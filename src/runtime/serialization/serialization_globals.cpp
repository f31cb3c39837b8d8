#include "runtime/serialization/serialization_globals.h"

#include "runtime/builtin.h"
#include "runtime/serialization/reader.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tanvo::runtime::serialization {

namespace {

TanvoError compress_failure(z_stream const& stream, int code)
{
    return TanvoError(fmt::format("compress failed: {}", stream.msg ? stream.msg : zError(code)));
}

TanvoError decompress_failure(std::string_view message)
{
    return TanvoError(fmt::format("decompress failed: {}", message));
}

}

Result<std::string> compress_bytes(std::string_view input)
{
    z_stream stream {};
    int code = deflateInit(&stream, 6);
    if (code != Z_OK)
        return compress_failure(stream, code);
    std::string out;
    out.resize(deflateBound(&stream, uLong(std::min<size_t>(input.size(), UINT_MAX))) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    size_t produced = 0;
    size_t consumed = 0;
    // Fed in pieces that fit zlib's counters; the output grows only for inputs past 4 GiB.
    for (;;) {
        size_t piece = std::min<size_t>(input.size() - consumed, UINT_MAX);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
        stream.avail_in = uInt(piece);
        bool last = consumed + piece == input.size();
        if (out.size() - produced < 64)
            out.resize(out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = uInt(std::min<size_t>(out.size() - produced, UINT_MAX));
        size_t before_out = stream.avail_out;
        code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        produced += before_out - stream.avail_out;
        consumed += piece - stream.avail_in;
        if (code == Z_STREAM_END)
            break;
        if (code != Z_OK && code != Z_BUF_ERROR) {
            auto error = compress_failure(stream, code);
            deflateEnd(&stream);
            return error;
        }
    }
    deflateEnd(&stream);
    out.resize(produced);
    return out;
}

Result<std::string> decompress_bytes(std::string_view input, size_t limit)
{
    z_stream stream {};
    int code = inflateInit(&stream);
    if (code != Z_OK)
        return decompress_failure(zError(code));
    std::string out;
    // A guess from the input; the claims of the stream itself are never trusted for sizing.
    out.resize(std::clamp<size_t>(input.size() * 4, 256, limit));
    size_t produced = 0;
    size_t consumed = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= limit) {
                // Full: only the stream's trailer may follow, not one byte more.
                unsigned char spare;
                stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
                stream.avail_in = uInt(std::min<size_t>(input.size() - consumed, UINT_MAX));
                stream.next_out = &spare;
                stream.avail_out = 1;
                code = inflate(&stream, Z_NO_FLUSH);
                if (code == Z_STREAM_END && stream.avail_out == 1)
                    break;
                std::string_view why = "output exceeds 1 GiB";
                if (stream.avail_out == 1 && code == Z_BUF_ERROR)
                    why = "unexpected end of data";
                else if (stream.avail_out == 1 && code != Z_OK)
                    why = stream.msg ? stream.msg : zError(code);
                auto error = decompress_failure(why);
                inflateEnd(&stream);
                return error;
            }
            out.resize(std::min(out.size() * 2, limit));
        }
        size_t in_piece = std::min<size_t>(input.size() - consumed, UINT_MAX);
        size_t out_piece = std::min<size_t>(out.size() - produced, UINT_MAX);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
        stream.avail_in = uInt(in_piece);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = uInt(out_piece);
        code = inflate(&stream, Z_NO_FLUSH);
        consumed += in_piece - stream.avail_in;
        produced += out_piece - stream.avail_out;
        if (code == Z_STREAM_END)
            break;
        if (code == Z_BUF_ERROR && stream.avail_out != 0) {
            // No output room was missing, so the input ran out before the stream's end.
            inflateEnd(&stream);
            return decompress_failure("unexpected end of data");
        }
        if (code != Z_OK && code != Z_BUF_ERROR) {
            auto error = decompress_failure(stream.msg ? stream.msg : zError(code));
            inflateEnd(&stream);
            return error;
        }
    }
    inflateEnd(&stream);
    out.resize(produced);
    return out;
}

bool global_serves(std::string_view name)
{
    return name == "compress" || name == "decompress" || name == "uncompress" || reader_global_serves(name);
}

std::optional<Result<Value>> call_global(CallContext& cx)
{
    std::string_view name = cx.normalized_name();
    if (name == "compress") {
        Value const* value = cx.arg(0);
        if (!value)
            return Result<Value>(TanvoError("compress requires a string or bytes value"));
        auto packed = compress_bytes(bytes::raw_bytes_from_value(*value));
        if (packed.is_error())
            return Result<Value>(packed.release_error());
        return Result<Value>(Value::bytes(packed.release_value()));
    }
    if (name == "decompress" || name == "uncompress") {
        Value const* value = cx.arg(0);
        if (!value)
            return Result<Value>(TanvoError("decompress requires bytes"));
        auto unpacked = decompress_bytes(bytes::raw_bytes_from_value(*value));
        if (unpacked.is_error())
            return Result<Value>(unpacked.release_error());
        // Data that is not text stays bytes rather than losing its ill-formed sequences.
        std::string data = unpacked.release_value();
        if (!is_valid_utf8(data))
            return Result<Value>(Value::bytes(std::move(data)));
        return Result<Value>(Value::string(std::move(data)));
    }
    return call_reader_global(cx);
}

}
