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

namespace {

// A zlib stream being decoded: where it stands in its input and how much it has produced.
class Inflation {
public:
    Inflation(std::string_view input, size_t limit)
        : input_(input)
        , limit_(limit)
    {
    }
    Inflation(Inflation const&) = delete;
    Inflation& operator=(Inflation const&) = delete;
    ~Inflation()
    {
        if (open_)
            inflateEnd(&stream_);
    }

    std::optional<TanvoError> start()
    {
        int code = inflateInit(&stream_);
        if (code != Z_OK)
            return decompress_failure(zError(code));
        open_ = true;
        return std::nullopt;
    }

    size_t produced() const { return produced_; }

    // One decoding call into `room` bytes at `to`: true when the stream ended, an error when it
    // failed, false when it goes on.
    Result<bool> step(char* to, size_t room)
    {
        size_t in_piece = std::min<size_t>(input_.size() - consumed_, UINT_MAX);
        size_t out_piece = std::min<size_t>(room, UINT_MAX);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data() + consumed_));
        stream_.avail_in = uInt(in_piece);
        stream_.next_out = reinterpret_cast<Bytef*>(to);
        stream_.avail_out = uInt(out_piece);
        int code = inflate(&stream_, Z_NO_FLUSH);
        consumed_ += in_piece - stream_.avail_in;
        produced_ += out_piece - stream_.avail_out;
        if (code == Z_STREAM_END)
            return true;
        if (code == Z_BUF_ERROR && stream_.avail_out != 0)
            // No output room was missing, so the input ran out before the stream's end.
            return decompress_failure("unexpected end of data");
        if (code != Z_OK && code != Z_BUF_ERROR)
            return decompress_failure(stream_.msg ? stream_.msg : zError(code));
        return false;
    }

    // What the whole stream comes to, decoded on a copy through a small buffer: its size, or the
    // error decoding it would meet. The stream itself does not move.
    Result<size_t> measure() const
    {
        Inflation probe(input_, limit_);
        int code = inflateCopy(&probe.stream_, const_cast<z_stream*>(&stream_));
        if (code != Z_OK)
            return decompress_failure(zError(code));
        probe.open_ = true;
        probe.consumed_ = consumed_;
        probe.produced_ = produced_;
        char scratch[1 << 16];
        for (;;) {
            if (probe.produced_ == limit_) {
                if (auto over = probe.finish_full())
                    return *over;
                return limit_;
            }
            auto ended = probe.step(scratch, std::min(sizeof scratch, limit_ - probe.produced_));
            if (ended.is_error())
                return ended.error();
            if (ended.value())
                return probe.produced_;
        }
    }

private:
    // At the limit only the stream's trailer may follow, not one byte more.
    std::optional<TanvoError> finish_full()
    {
        unsigned char spare;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data() + consumed_));
        stream_.avail_in = uInt(std::min<size_t>(input_.size() - consumed_, UINT_MAX));
        stream_.next_out = &spare;
        stream_.avail_out = 1;
        int code = inflate(&stream_, Z_NO_FLUSH);
        if (code == Z_STREAM_END && stream_.avail_out == 1)
            return std::nullopt;
        std::string_view why = "output exceeds 1 GiB";
        if (stream_.avail_out == 1 && code == Z_BUF_ERROR)
            why = "unexpected end of data";
        else if (stream_.avail_out == 1 && code != Z_OK)
            why = stream_.msg ? stream_.msg : zError(code);
        return decompress_failure(why);
    }

    z_stream stream_ {};
    bool open_ = false;
    std::string_view input_;
    size_t limit_;
    size_t consumed_ = 0;
    size_t produced_ = 0;
};

}

Result<std::string> decompress_bytes(std::string_view input, size_t limit)
{
    Inflation stream(input, limit);
    if (auto failed = stream.start())
        return *failed;
    std::string out;
    // A guess from the input; the claims of the stream itself are never trusted for sizing.
    out.resize(std::clamp<size_t>(input.size() * 4, 256, limit));
    for (;;) {
        if (stream.produced() == out.size()) {
            // Past the guess, the rest is measured first: the output then grows once instead of
            // doubling (each step zero-filled and copied), and a stream past the limit is refused
            // without its output ever being stored. A spare byte leaves the trailer room to end.
            auto total = stream.measure();
            if (total.is_error())
                return total.error();
            out.resize(total.value() + 1);
        }
        auto ended = stream.step(out.data() + stream.produced(), out.size() - stream.produced());
        if (ended.is_error())
            return ended.error();
        if (ended.value())
            break;
    }
    out.resize(stream.produced());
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
