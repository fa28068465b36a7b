// The offer texts both machines write and read: the ten-line begin payload,
// its escapes and number forms, and the remote drag announcement.
#include <gtest/gtest.h>

#include "wire/FileOfferPayload.h"
#include "wire/WireCodingError.h"

namespace kavro::test {
namespace {

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

HTTPFileBeginPayload samplePayload() {
    HTTPFileBeginPayload payload;
    payload.transferID = 7;
    payload.direction = FileTransferDirection::localToRemote;
    payload.totalBytes = 1024;
    payload.itemCount = 3;
    payload.httpPort = 49152;
    payload.displayName = "a.txt";
    payload.manifestURL = "http://10.0.0.1:49152/manifest?transfer=7";
    payload.conflictPolicy = FileConflictPolicy::rename;
    return payload;
}

const std::string sampleText =
    "mode=http_manifest\n"
    "transferId=7\n"
    "direction=1\n"
    "totalBytes=1024\n"
    "itemCount=3\n"
    "httpPort=49152\n"
    "displayName=a.txt\n"
    "targetPath=\n"
    "manifestUrl=http://10.0.0.1:49152/manifest?transfer=7\n"
    "conflict=rename\n";

TEST(FileOfferPayloadTest, EncodesTheTenLinesAndDecodesThemBack) {
    EXPECT_EQ(samplePayload().encodedText(), sampleText);
    EXPECT_EQ(HTTPFileBeginPayload::decode(sampleText), samplePayload());

    std::string crlf;
    for (char c : sampleText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(HTTPFileBeginPayload::decode(crlf), samplePayload());
}

TEST(FileOfferPayloadTest, ControlCharactersInValuesStayOnOneLine) {
    HTTPFileBeginPayload payload = samplePayload();
    payload.displayName = "a\\b\nc\rd\r\n=e";
    const std::string text = payload.encodedText();
    EXPECT_NE(text.find("displayName=a\\\\b\\nc\\rd\\r\\n=e\n"), std::string::npos);
    EXPECT_EQ(HTTPFileBeginPayload::decode(text), payload);
}

TEST(FileOfferPayloadTest, EscapeTable) {
    struct Case {
        std::string escaped;
        std::string unescaped;
    };
    const std::vector<Case> cases = {
        {"\\q", "\\q"}, {"end\\", "end\\"}, {"\\\\n", "\\n"}, {"\\r\\n", "\r\n"}, {"a=b", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescapePayloadValue(c.escaped), c.unescaped) << c.escaped;
    EXPECT_EQ(escapePayloadValue("\\\n\r"), "\\\\\\n\\r");
}

TEST(FileOfferPayloadTest, LinesInAnyOrderExtraAndRepeatedKeys) {
    const std::string text =
        "conflict=overwrite\nextra=1\nhttpPort=1\nitemCount=1\ntotalBytes=0\ndirection=0\n"
        "transferId=5\ntransferId=+9\nmode=http_manifest\nnot a pair\n";
    const auto payload = HTTPFileBeginPayload::decode(text);
    EXPECT_EQ(payload.transferID, 9u);
    EXPECT_EQ(payload.conflictPolicy, FileConflictPolicy::overwrite);
    EXPECT_EQ(payload.displayName, "");
    EXPECT_EQ(payload.targetPath, "");
    EXPECT_EQ(payload.manifestURL, "");
}

TEST(FileOfferPayloadTest, RefusedBeginPayloads) {
    const auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = sampleText;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::string field = "invalid HTTP file begin field";
    const std::string mode = "file transfer mode is not http_manifest";
    const std::vector<Case> cases = {
        {"no conflict", replaced("conflict=rename\n", ""), field},
        {"conflict case", replaced("conflict=rename", "conflict=Rename"), field},
        {"direction 3", replaced("direction=1", "direction=3"), field},
        {"port 70000", replaced("httpPort=49152", "httpPort=70000"), field},
        {"empty id", replaced("transferId=7", "transferId="), field},
        {"id -5", replaced("transferId=7", "transferId=-5"), field},
        {"id with space", replaced("transferId=7", "transferId= 7"), field},
        {"id hex", replaced("transferId=7", "transferId=0x7"), field},
        {"total past 64 bits", replaced("totalBytes=1024", "totalBytes=18446744073709551616"), field},
        {"no item count", replaced("itemCount=3\n", ""), field},
        {"no mode", replaced("mode=http_manifest\n", ""), mode},
        {"mode path", replaced("mode=http_manifest", "mode=path"), mode},
        {"empty", "", mode},
    };
    for (const auto& c : cases) {
        try {
            HTTPFileBeginPayload::decode(c.text);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const WireCodingError& error) {
            EXPECT_EQ(error.errorCase(), WireCodingError::Case::invalidValue) << c.name;
            EXPECT_EQ(error.text(), c.error) << c.name;
        }
    }
    EXPECT_EQ(HTTPFileBeginPayload::decode(replaced("transferId=7", "transferId=-0")).transferID, 0u);
    EXPECT_EQ(HTTPFileBeginPayload::decode(replaced("totalBytes=1024", "totalBytes=18446744073709551615"))
                  .totalBytes,
              18446744073709551615u);
    try {
        HTTPFileBeginPayload::decode(std::string("mode=http_manifest\n\xff\n"));
        ADD_FAILURE() << "not UTF-8 decoded";
    } catch (const WireCodingError& error) {
        EXPECT_EQ(error.errorCase(), WireCodingError::Case::invalidUTF8);
    }
}

TEST(FileOfferPayloadTest, ProgressLinesParse) {
    const auto values = parseKeyValueLines("currentPath=a\\nb\r\n=empty key\nno pair\nx=1\nx=2");
    EXPECT_EQ(values.at("currentPath"), "a\nb");
    EXPECT_EQ(values.at(""), "empty key");
    EXPECT_EQ(values.at("x"), "2");
    EXPECT_EQ(values.size(), 3u);
}

TEST(FileOfferPayloadTest, RemoteDragInfoRoundTrip) {
    RemoteDragInfo info;
    info.dragID = 5;
    info.count = 2;
    info.totalBytes = 300;
    info.detail = "a.txt\nb";
    const std::string payload120 = sampleText.substr(0, 100) + std::string(20, '\n');
    info.httpBeginPayload = bytesOf(payload120);
    const Bytes encoded = encodeRemoteDragInfo(info);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), "5\n2\n300\n0\n7\na.txt\nb\n120\n" + payload120);
    EXPECT_EQ(decodeRemoteDragInfo(encoded), info);
}

TEST(FileOfferPayloadTest, RemoteDragInfoForms) {
    struct Case {
        std::string bytes;
        std::string detail;
        int64_t count;
        bool hasFolder;
    };
    const std::vector<Case> cases = {
        {"9\n2\n100\n1\nx.txt\ny.txt", "x.txty.txt", 2, true},
        {"9\n2\n100\n1\nx.txt", "", 2, true},
        {"9\n2\n100\n1\n", "", 2, true},
        {"9\n0\n100\n1\n\nx", "x", 0, true},
        {"9\n1\n0\n3\n2\nab\n0\n", "ab", 1, true},
    };
    for (const auto& c : cases) {
        const auto info = decodeRemoteDragInfo(bytesOf(c.bytes));
        EXPECT_EQ(info.detail, c.detail) << c.bytes;
        EXPECT_EQ(info.count, c.count) << c.bytes;
        EXPECT_EQ(info.hasFolder, c.hasFolder) << c.bytes;
        EXPECT_TRUE(info.httpBeginPayload.empty()) << c.bytes;
    }
}

TEST(FileOfferPayloadTest, RemoteDragInfoRefusals) {
    struct Case {
        std::string bytes;
        WireCodingError::Case errorCase;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"x\n2\n3\n0\n", WireCodingError::Case::invalidValue, "invalid dragId"},
        {"1\n-2\n3\n0\n", WireCodingError::Case::invalidValue, "invalid count"},
        {"1\n2\n3\n", WireCodingError::Case::invalidValue, "invalid hasFolder"},
        {"1\n2\n3\n0\n99\nab\n0\n", WireCodingError::Case::truncated, ""},
        {"1\n0\n3\n0\n1\na\n0\n", WireCodingError::Case::invalidValue, "remote drag count must be positive"},
        {"1\n1\n3\n0\n1\na\nz\n", WireCodingError::Case::invalidValue, "invalid httpPayloadLength"},
        {"1\n1\n3\n0\n1\na\n5\nab", WireCodingError::Case::truncated, ""},
    };
    for (const auto& c : cases) {
        try {
            decodeRemoteDragInfo(bytesOf(c.bytes));
            ADD_FAILURE() << c.bytes << " decoded";
        } catch (const WireCodingError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase) << c.bytes;
            EXPECT_EQ(error.text(), c.text) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace kavro::test
