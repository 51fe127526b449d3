#include "Updates/UpdateSignature.h"
#include "Harness/TestEnvironment.h"
#include "Updates/UpdateFixtures.h"

#include <gtest/gtest.h>

using namespace UpdateFixtures;

namespace {

constexpr char notSigned[] = "The download isn’t signed.";
constexpr char notOurs[] = "The download isn’t signed by Corvalen.";

class UpdateSignatureTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ours = SigningKey::make(home(), "ours");
        file = home() / "Corvalen-2.0.tar.xz";
        writeText(file, std::string(3 << 20, 'x') + "end");
        ASSERT_TRUE(sign(ours, file, "timestamp:1 file:Corvalen-2.0.tar.xz"));
    }
    std::string verdict(const std::string& signature) {
        const auto key = UpdateSignature::parsePublicKey(ours.publicKeyText());
        if (!key)
            return "no key";
        const Result<void> result = UpdateSignature::verify(file, signature, *key);
        return result ? "accepted" : result.error().sentence;
    }
    std::string signatureText() { return readText(file.string() + ".minisig"); }

    SigningKey ours;
    std::filesystem::path file;
};

TEST_F(UpdateSignatureTest, acceptsTheFileSignedByTheKey) {
    EXPECT_EQ(verdict(signatureText()), "accepted");
}

TEST_F(UpdateSignatureTest, keyReadsFromTheFileOrItsLineAndShowsMinisignsId) {
    const std::string text = ours.publicKeyText();
    const auto fromFile = UpdateSignature::parsePublicKey(text);
    const auto fromLine = UpdateSignature::parsePublicKey(text.substr(text.find('\n') + 1));
    ASSERT_TRUE(fromFile && fromLine);
    EXPECT_EQ(fromFile->key, fromLine->key);
    // minisign's own comment line names the id the way keyIdText writes it.
    EXPECT_NE(text.find(UpdateSignature::keyIdText(*fromFile)), std::string::npos) << text;
    // A key minisign made whose id starts with a zero digit, which minisign leaves out.
    const auto leadingZero =
        UpdateSignature::parsePublicKey("RWT/QPbbbCywDtdlkCV0PrWUwZHOhgr2JX3WviqMSKREMOI9sBXHUeoW");
    ASSERT_TRUE(leadingZero);
    EXPECT_EQ(UpdateSignature::keyIdText(*leadingZero), "EB02C6CDBF640FF");
    EXPECT_FALSE(UpdateSignature::parsePublicKey("untrusted comment: x\nnot base64!\n"));
    EXPECT_FALSE(UpdateSignature::parsePublicKey(""));
}

// Each row changes one thing about the download or its signature; all of them must be refused.
TEST_F(UpdateSignatureTest, refusesAnythingButOurSignatureOfThisFile) {
    const std::string good = signatureText();
    const SigningKey foreign = SigningKey::make(home(), "foreign");
    ASSERT_TRUE(sign(foreign, file, "timestamp:1", false, home() / "foreign.minisig"));
    ASSERT_TRUE(sign(ours, file, "timestamp:1", true, home() / "legacy.minisig"));
    // Another trusted comment (say, another version) with the file's real signature line.
    std::string editedComment = good;
    editedComment.replace(editedComment.find("file:Corvalen-2.0"), 17, "file:Corvalen-9.0");
    // Our signature of another file, handed over with this one.
    writeText(home() / "other", "other bytes");
    ASSERT_TRUE(sign(ours, home() / "other", "timestamp:1 file:Corvalen-2.0.tar.xz"));
    const std::string otherFile = readText(home() / "other.minisig");

    struct Row {
        const char* name;
        std::string signature;
        const char* expected;
    };
    const std::vector<Row> rows{
        {"missing", "", notSigned},
        {"html page", "<html>Not Found</html>\n", notSigned},
        {"legacy form", readText(home() / "legacy.minisig"), notSigned},
        {"truncated", good.substr(0, good.size() / 2), notSigned},
        {"foreign key", readText(home() / "foreign.minisig"), notOurs},
        {"edited trusted comment", editedComment, notOurs},
        {"another file's signature", otherFile, notOurs},
    };
    for (const Row& row : rows)
        EXPECT_EQ(verdict(row.signature), row.expected) << row.name;

    // The file itself changed after signing.
    writeText(file, std::string(3 << 20, 'x') + "enD");
    EXPECT_EQ(verdict(good), notOurs) << "edited file";
}

} // namespace
