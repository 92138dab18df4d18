#include "AppUpdater.h"

#include <QTest>

#include <openssl/evp.h>

#include <memory>
#include <variant>

using quelmo::UpdateConfiguration;
using quelmo::UpdateRelease;

// What a build accepts as its update feed, and which feeds it believes.
class AppUpdaterTests : public QObject {
    Q_OBJECT

    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    static Key newKey() {
        return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    }
    static QByteArray publicKey(const Key& key) {
        QByteArray raw(32, '\0');
        size_t size = size_t(raw.size());
        EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &size);
        return raw;
    }
    // The feed's text as the release tooling writes it: the release, then its signature.
    static QByteArray signedFeed(const QByteArray& release, const Key& key) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                         EVP_MD_CTX_free);
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(release.constData()),
                       size_t(release.size()));
        return release + "signature: " +
               QByteArray(reinterpret_cast<const char*>(signature), qsizetype(size)).toBase64() +
               "\n";
    }
    static QString refusal(const std::variant<UpdateRelease, QString>& read) {
        auto* why = std::get_if<QString>(&read);
        return why ? *why : QString();
    }

private Q_SLOTS:
    void onlyAnHttpsFeedWithAWholeKeyConfiguresUpdates() {
        QString key = QByteArray(32, 'k').toBase64();
        QVERIFY(UpdateConfiguration::from("https://updates.example.org/quelmo/feed", key));
        QCOMPARE(UpdateConfiguration::from("https://updates.example.org/feed", key)->publicKey,
                 QByteArray(32, 'k'));
        for (QString feed : {"http://updates.example.org/feed", "https:///feed", "https:feed",
                             "https://user@updates.example.org/feed",
                             "https://user:secret@updates.example.org/feed", "", "not a url"}) {
            QVERIFY2(!UpdateConfiguration::from(feed, key), qPrintable(feed));
        }
        for (QString wrong : {QString(QByteArray(31, 'k').toBase64()),
                              QString(QByteArray(33, 'k').toBase64()), QString("not*base64!"),
                              QString()}) {
            QVERIFY2(!UpdateConfiguration::from("https://updates.example.org/feed", wrong),
                     qPrintable(wrong));
        }
    }

    void aFeedIsBelievedOnlyWithTheBuildsSignature() {
        Key key = newKey();
        QByteArray release =
            "{\"version\": \"0.10.0\", \"downloadPage\": \"https://example.org/quelmo/0.10.0\"}\n";
        auto read = UpdateRelease::fromFeed(signedFeed(release, key), publicKey(key));
        QVERIFY2(std::holds_alternative<UpdateRelease>(read), qPrintable(refusal(read)));
        QCOMPARE(std::get<UpdateRelease>(read).version, QString("0.10.0"));
        QCOMPARE(std::get<UpdateRelease>(read).downloadPage,
                 QUrl("https://example.org/quelmo/0.10.0"));

        QByteArray tampered = signedFeed(release, key).replace("0.10.0", "0.10.9");
        QVERIFY(!refusal(UpdateRelease::fromFeed(tampered, publicKey(key))).isEmpty());
        QVERIFY(!refusal(UpdateRelease::fromFeed(signedFeed(release, newKey()), publicKey(key)))
                     .isEmpty());
        QVERIFY(!refusal(UpdateRelease::fromFeed(release, publicKey(key))).isEmpty());
        QByteArray plainPage = "{\"version\": \"0.10.0\", \"downloadPage\": \"http://example.org/\"}\n";
        QVERIFY(!refusal(UpdateRelease::fromFeed(signedFeed(plainPage, key), publicKey(key)))
                     .isEmpty());

        QVERIFY(quelmo::isNewerVersion("0.10.0", "0.9.1"));
        QVERIFY(!quelmo::isNewerVersion("0.1.0", "0.1.0"));
        QVERIFY(!quelmo::isNewerVersion("0.0.9", "0.1.0"));
    }
};

QTEST_GUILESS_MAIN(AppUpdaterTests)
#include "AppUpdaterTests.moc"
