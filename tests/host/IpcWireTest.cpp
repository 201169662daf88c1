#include "host/IpcWire.h"

#include <cstring>

#include <gtest/gtest.h>

#include "host/IpcFrameReader.h"

namespace {

IpcFrame Msg(const std::string& type, const std::string& data) {
    IpcFrame f;
    f.op = IpcOp::Msg;
    f.type = type;
    f.data = data;
    return f;
}

TEST(IpcWire, FramesSurviveAnyFragmentation) {
    IpcFrame hello;
    hello.op = IpcOp::Hello;
    hello.name = "scan_agent";
    // The explicit length of 19 keeps the NUL inside the text. The quote, the NUL, the tab and the
    // two-byte UTF-8 character all have to come through the JSON encoding unchanged.
    IpcFrame obj = Msg("T_MSG_REPORT", std::string("quote\" nul\0 tab\t \xc3\xa9", 19));
    obj.bWithObjId = true;
    obj.objId = "pod-1";
    obj.priority = 4;
    obj.seq = 42;
    IpcFrame fromHost = Msg("T_MSG_NOTIFY", "{\"network_connect\": 0}");
    fromHost.sender = "network_ipc_client";
    const std::vector<IpcFrame> frames = {hello, obj, fromHost};

    std::string stream;
    for (const IpcFrame& f : frames) {
        stream += EncodeIpcFrame(f);
    }
    // One byte at a time splits even the length header, three bytes cut at varying places, and the
    // full size delivers all three frames in a single Feed.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), stream.size()}) {
        SCOPED_TRACE(chunk);
        CIpcFrameReader reader;
        std::vector<IpcFrame> got;
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            reader.Feed(stream.data() + pos, std::min(chunk, stream.size() - pos));
            IpcFrame f;
            // Next is called until it has no further frame, since one Feed can complete several
            // frames or none.
            while (reader.Next(f) == CIpcFrameReader::kFrame) {
                got.push_back(f);
            }
        }
        ASSERT_EQ(got.size(), frames.size());
        EXPECT_EQ(got[0].op, IpcOp::Hello);
        EXPECT_EQ(got[0].name, "scan_agent");
        EXPECT_EQ(got[1].data, obj.data);
        EXPECT_TRUE(got[1].bWithObjId);
        EXPECT_EQ(got[1].objId, "pod-1");
        EXPECT_EQ(got[1].priority, 4);
        EXPECT_EQ(got[1].seq, 42u);
        EXPECT_EQ(got[2].sender, "network_ipc_client");
        // When everything is fed at once, the same f is reused for all three frames, so this also
        // shows that the object id flag of the second does not carry over to the third.
        EXPECT_FALSE(got[2].bWithObjId);
        // Nothing is left over: the frames accounted for every byte of the stream.
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

// Each body breaks one rule, such as a top level that is not an object, a missing or empty name, a
// missing type, a value of the wrong kind, a negative number or text after the closing brace.
TEST(IpcWire, RefusesBodiesThatAreNotFrames) {
    const char* bodies[] = {
        "[]",
        "{}",
        "{\"op\":7}",
        "{\"op\":\"hello\"}",
        "{\"op\":\"hello\",\"name\":\"\"}",
        "{\"op\":\"msg\",\"data\":\"no type\"}",
        "{\"op\":\"msg\",\"type\":\"T\",\"data\":5}",
        "{\"op\":\"msg\",\"type\":\"T\",\"seq\":-1}",
        "{\"op\":\"msg\",\"type\":\"T\",\"priority\":-1}",
        "{\"op\":\"ready\"} trailing",
    };
    for (const char* body : bodies) {
        IpcFrame f;
        EXPECT_FALSE(DecodeIpcBody(body, std::strlen(body), f)) << body;
    }
    const std::string longName = "{\"op\":\"hello\",\"name\":\"" + std::string(300, 'n') + "\"}";
    IpcFrame f;
    EXPECT_FALSE(DecodeIpcBody(longName.data(), longName.size(), f));
    // Nesting within the frame limit must not exhaust the stack of the host's IPC thread.
    const std::string deep = "{\"op\":\"msg\",\"type\":\"T\",\"x\":" + std::string(4 << 20, '[');
    EXPECT_FALSE(DecodeIpcBody(deep.data(), deep.size(), f));
    // Unknown members are ignored, but only as long as they stay shallow.
    const std::string nested =
        "{\"op\":\"ready\",\"x\":" + std::string(16, '[') + "\"]]\"" + std::string(16, ']') + "}";
    EXPECT_FALSE(DecodeIpcBody(nested.data(), nested.size(), f));
    // The real depth is three: the outer object, the one in x and the array. The brackets inside
    // the string are text and do not count as nesting.
    const std::string shallow = "{\"op\":\"ready\",\"x\":{\"y\":[1,\"[[\"]}}";
    EXPECT_TRUE(DecodeIpcBody(shallow.data(), shallow.size(), f));
}

// The body is its length, whatever lies around it in the reader's buffer, and a
// NUL byte is not the end of it.
TEST(IpcWire, BodyEndsAtItsLengthAndNulBytesAreRefused) {
    const std::string frame = "{\"op\":\"msg\",\"type\":\"T\",\"data\":\"abc\"}";
    const std::string followed = frame + "{\"op\":\"ready\"}";
    IpcFrame f;
    ASSERT_TRUE(DecodeIpcBody(followed.data(), frame.size(), f));
    EXPECT_EQ(f.data, "abc");
    EXPECT_FALSE(DecodeIpcBody(followed.data(), frame.size() - 1, f)) << "cut before its '}'";
    const std::string nuls[] = {
        std::string("{\"op\":\"ready\"}\0", 15),
        std::string("{\"op\":\"msg\",\"type\":\"T\",\"data\":\"a\0b\"}", 36),
        std::string("{\"op\":\"ready\"\0}", 15),
    };
    for (const std::string& body : nuls) {
        EXPECT_FALSE(DecodeIpcBody(body.data(), body.size(), f)) << body.size();
    }
}

TEST(IpcWire, ReaderStopsAtAnOversizedHeaderWithoutBufferingTheBody) {
    CIpcFrameReader reader(16);
    const std::string header("\x00\x00\x00\x11", 4); // 17 > 16
    reader.Feed(header.data(), header.size());
    IpcFrame f;
    EXPECT_EQ(reader.Next(f), CIpcFrameReader::kError);
    // The error is permanent. Once a length is refused there is no known start for a next frame,
    // so later bytes cannot bring the reader back.
    reader.Feed("more", 4);
    EXPECT_EQ(reader.Next(f), CIpcFrameReader::kError);
    EXPECT_TRUE(reader.HasError());
}

} // namespace
