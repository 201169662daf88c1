#include "protocol/FrameReader.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Wire.h"

namespace {

std::string Header(uint16_t type, int32_t length) {
    return CWire::Header(type, length);
}

// What the reader made of a byte stream: one letter per result (F frame, K
// keep-alive, E error) and the frames themselves.
struct Outcome {
    std::string results;
    // Keep-alives are stored here too, so frames[i] belongs to results[i]; a closing E has no
    // frame.
    std::vector<stFrame> frames;
};

Outcome FeedInChunks(const std::string& bytes, std::size_t chunk) {
    CFrameReader reader;
    Outcome out;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.size(), at + chunk);
        while (at < end) {
            // Feed may take less than it is offered, since it stops at the end of a frame. With
            // "TwoFramesInOneChunk" and chunk 4096 it takes 7 of 15 bytes, Next yields the first
            // frame, and the second round takes the other 8.
            at += reader.Feed(bytes.data() + at, end - at);
            stFrame frame;
            const CFrameReader::Result result = reader.Next(frame);
            if (result == CFrameReader::Result::Error) {
                out.results += 'E';
                // After an error Feed takes nothing, so going on would leave the loop at the same
                // position forever.
                return out;
            }
            if (result != CFrameReader::Result::NeedMore) {
                out.results += result == CFrameReader::Result::KeepAlive ? 'K' : 'F';
                out.frames.push_back(frame);
            }
        }
    }
    return out;
}

struct StreamCase {
    const char* name;
    std::string bytes;
    std::string results;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameReaderStreamTest : public testing::TestWithParam<StreamCase> {};

// Every stream gives the same frames whether it arrives whole or a byte at a time.
TEST_P(FrameReaderStreamTest, SameFramesInEveryChunking) {
    // One byte splits every field, 5 ends inside the six-byte header, 7 carries the header plus
    // one byte of what follows, and 4096 exceeds every stream here.
    for (std::size_t chunk : {1u, 5u, 7u, 4096u}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(FeedInChunks(GetParam().bytes, chunk).results, GetParam().results);
    }
}

// An incomplete header or body yields no letter at all. A bad length is reported from the header
// alone: "LengthAboveLimit" sends no body, and "junk" after the negative length yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameReaderStreamTest,
    testing::Values(
        StreamCase{"DataFrame", Header(12, 3) + "abc", "F"},
        StreamCase{"FiveBytesAreNoHeader", Header(12, 3).substr(0, 5), ""},
        StreamCase{"BodyIncomplete", Header(12, 100) + std::string(60, 'x'), ""},
        StreamCase{"KeepAliveWithAndWithoutBody", Header(1, 3) + "abc" + Header(1, 0), "KK"},
        StreamCase{"EmptyHeadersAreFrames", Header(2, 0) + Header(12, 0), "FF"},
        StreamCase{"NegativeLength", Header(12, 2) + "ok" + Header(12, -1) + "junk", "FE"},
        StreamCase{"LengthAboveLimit", Header(12, CFrameReader::kMaxBody + 1), "E"},
        StreamCase{"TwoFramesInOneChunk", Header(12, 1) + "a" + Header(14, 2) + "bc", "FF"}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST(FrameReaderTest, FramesCarryTypeLengthAndBody) {
    const Outcome out =
        FeedInChunks(Header(12, 3) + "abc" + Header(1, 2) + "zz" + Header(258, 1) + "q", 2);
    ASSERT_EQ(out.results, "FKF");
    EXPECT_EQ(out.frames[0].nType, 12);
    EXPECT_EQ(out.frames[0].strBody, "abc");
    EXPECT_EQ(out.frames[1].nLength, 2); // a keep-alive's body is skipped, its length kept
    EXPECT_EQ(out.frames[1].strBody, "");
    // 258 does not fit in one byte; its low byte alone would read as 2.
    EXPECT_EQ(out.frames[2].nType, 258);
    EXPECT_EQ(out.frames[2].strBody, "q");
}

// The largest body is taken whole; it is sized once to its announced length, and
// the reader takes nothing of the next frame until this one has been handed out.
TEST(FrameReaderTest, TakesNoMoreThanTheCurrentFrame) {
    CFrameReader reader;
    const std::string body(CFrameReader::kMaxBody, 'b');
    const std::string bytes = Header(12, CFrameReader::kMaxBody) + body + Header(12, 1) + "n";
    EXPECT_EQ(reader.Feed(bytes), CFrameReader::kHeaderSize + body.size());
    EXPECT_EQ(reader.Wanted(), 0u);
    stFrame frame;
    ASSERT_EQ(reader.Next(frame), CFrameReader::Result::Frame);
    EXPECT_EQ(frame.strBody.size(), body.size());
    // The 32 bytes allow for the string's own rounding, while growth by repeated enlargement could
    // overshoot by far more.
    EXPECT_LE(frame.strBody.capacity(), body.size() + 32) << "sized once, to the announced length";
    EXPECT_EQ(reader.Feed(bytes.substr(CFrameReader::kHeaderSize + body.size())), 7u);
    ASSERT_EQ(reader.Next(frame), CFrameReader::Result::Frame);
    EXPECT_EQ(frame.strBody, "n");
}

TEST(FrameReaderTest, ErrorHoldsUntilReset) {
    CFrameReader reader;
    reader.Feed(Header(12, -7));
    stFrame frame;
    EXPECT_EQ(reader.Next(frame), CFrameReader::Result::Error);
    EXPECT_EQ(reader.BadLength(), -7);
    EXPECT_EQ(reader.Feed(Header(12, 1) + "a"), 0u);
    EXPECT_EQ(reader.Next(frame), CFrameReader::Result::Error);
    reader.Reset();
    reader.Feed(Header(12, 1) + "a");
    EXPECT_EQ(reader.Next(frame), CFrameReader::Result::Frame);
}

TEST(FrameReaderTest, PrepareAndCommitFillInPlace) {
    CFrameReader reader;
    const std::string bytes = Header(12, 4) + "wxyz";
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t room = 0;
        char* into = reader.Prepare(100, room);
        ASSERT_NE(into, nullptr);
        ASSERT_LE(room, bytes.size() - at);                   // never asks past the frame
        // At three bytes a round the ten-byte frame needs at least four rounds, so Prepare has to
        // resume correctly in the middle of a part.
        const std::size_t n = std::min<std::size_t>(room, 3); // the socket gives less
        bytes.copy(into, n, at);
        reader.Commit(n);
        at += n;
    }
    stFrame frame;
    ASSERT_EQ(reader.Next(frame), CFrameReader::Result::Frame);
    EXPECT_EQ(frame.strBody, "wxyz");
}

} // namespace
