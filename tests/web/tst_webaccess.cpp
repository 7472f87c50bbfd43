// The web page's checks that need no server: sessions and their end, the request token, the
// client's address behind reverse proxies, the cookie and HTTP Basic headers.

#include "server/web/webaccess.h"

#include <QtTest>

#include <sodium.h>

using namespace ryx;

// Drives the session table and the header and address parsers by direct calls, with no network and
// no real clock. The session cases hand CWebSessions a lambda that returns a local counter in
// milliseconds, so time moves only where a case changes it. The parser cases mostly come in pairs:
// a slot ending in _data fills a table, and Qt Test runs the slot of the same name once per row.
// Sodium is initialised before the first case.
class TestWebAccess : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this first and skips the cases if it fails. sodium_init gives 0 on the first
    // call and 1 when already initialised, so a negative value alone means failure.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    void sessionsEndAfterTheirMinutes();
    void sessionsAreCappedOldestFirst();
    void tokensAreFreshAndComparedWhole();
    void clientAddress_data();
    void clientAddress();
    void addressList();
    void cookieValue_data();
    void cookieValue();
    void basic_data();
    void basic();
};

// Both sessions begin at 1000 ms. Bob's one minute holds at 60999 and is over at 61000, while
// Anna's two minutes go on. Bob is looked up at 60999 and still ends 1 ms later, so a lookup does
// not prolong a session.
void TestWebAccess::sessionsEndAfterTheirMinutes()
{
    qint64 now = 1000;
    CWebSessions sessions([&now] { return now; });
    const WebSession anna = sessions.Create(7, "anna", 2);
    const WebSession bob = sessions.Create(8, "bob", 1);
    QVERIFY(anna.id != bob.id);
    QVERIFY(anna.id != anna.token);
    now += 60000 - 1;
    QVERIFY(sessions.Find(bob.id));
    QCOMPARE(sessions.Find(anna.id)->userId, 7);
    now += 1;
    QVERIFY(!sessions.Find(bob.id));
    QCOMPARE(sessions.Find(anna.id)->login, QByteArray("anna"));
    sessions.Remove(anna.id);
    QVERIFY(!sessions.Find(anna.id));
    QVERIFY(!sessions.Find(QByteArray()));
    // Bob's session was not removed by hand: an expired session must leave the count as well.
    QCOMPARE(sessions.Count(), 0);
}

// The first session is alone at time 0 and the rest are made at time 1, so it is the one oldest
// entry. The loop starts at 2 because two sessions exist already, and stops exactly at the cap;
// one more must then push out the first and spare the second.
void TestWebAccess::sessionsAreCappedOldestFirst()
{
    qint64 now = 0;
    CWebSessions sessions([&now] { return now; });
    const WebSession first = sessions.Create(1, "first", 10);
    now += 1;
    const WebSession second = sessions.Create(2, "second", 10);
    for (int i = 2; i < CWebSessions::MaxSessions; ++i)
        sessions.Create(3, "more", 10);
    QCOMPARE(sessions.Count(), CWebSessions::MaxSessions);
    const WebSession last = sessions.Create(4, "last", 10);
    QCOMPARE(sessions.Count(), CWebSessions::MaxSessions);
    QVERIFY(!sessions.Find(first.id));
    QVERIFY(sessions.Find(second.id));
    QVERIFY(sessions.Find(last.id));
}

void TestWebAccess::tokensAreFreshAndComparedWhole()
{
    const QByteArray a = RandomToken();
    const QByteArray b = RandomToken();
    QCOMPARE(a.size(), 43); // 32 bytes, base64url without padding
    QVERIFY(a != b);
    // The copy has its own buffer, so the match must come from the bytes and not from a shared
    // pointer.
    QVERIFY(SameToken(a, QByteArray(a.constData(), a.size())));
    QVERIFY(!SameToken(a, b));
    QVERIFY(!SameToken(a, a.left(42)));
    QVERIFY(!SameToken(a, a + 'x'));
    // Two empty tokens do not match, so a request without a token cannot pass against an empty
    // one.
    QVERIFY(!SameToken(QByteArray(), QByteArray()));
}

void TestWebAccess::clientAddress_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("forwardedFor");
    QTest::addColumn<QByteArray>("trusted");
    QTest::addColumn<QString>("client");
    QTest::newRow("no proxy, no header") << "192.0.2.1" << QByteArray() << QByteArray() << "192.0.2.1";
    QTest::newRow("header from an untrusted peer")
        << "192.0.2.1" << QByteArray("203.0.113.5") << QByteArray("10.0.0.1") << "192.0.2.1";
    QTest::newRow("trusted proxy") << "10.0.0.1" << QByteArray("203.0.113.5") << QByteArray("10.0.0.1")
                                   << "203.0.113.5";
    // A client may send its own header: only the hop the proxy added counts.
    QTest::newRow("forged left part") << "10.0.0.1" << QByteArray("1.2.3.4, 203.0.113.5") << QByteArray("10.0.0.1")
                                      << "203.0.113.5";
    QTest::newRow("two trusted proxies") << "10.0.0.1" << QByteArray("203.0.113.5, 10.0.0.2")
                                         << QByteArray("10.0.0.1,10.0.0.2") << "203.0.113.5";
    // When the nearest hop cannot be parsed, the peer's own address stands.
    QTest::newRow("unreadable hop") << "10.0.0.1" << QByteArray("garbage") << QByteArray("10.0.0.1") << "10.0.0.1";
    QTest::newRow("IPv4 peer mapped into IPv6")
        << "::ffff:10.0.0.1" << QByteArray("203.0.113.5") << QByteArray("10.0.0.1") << "203.0.113.5";
    QTest::newRow("IPv6 client") << "::1" << QByteArray("2001:db8::7") << QByteArray("::1") << "2001:db8::7";
}

void TestWebAccess::clientAddress()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, forwardedFor);
    QFETCH(QByteArray, trusted);
    QFETCH(QString, client);
    const QHostAddress got = ClientAddress(QHostAddress(peer), forwardedFor, ParseAddressList(trusted));
    QVERIFY2(got.isEqual(QHostAddress(client), QHostAddress::TolerantConversion), qPrintable(got.toString()));
}

void TestWebAccess::addressList()
{
    const QList<QHostAddress> list = ParseAddressList(" 10.0.0.1, ::1  proxy.example 192.0.2.300,127.0.0.1 ");
    QCOMPARE(list, (QList<QHostAddress>{QHostAddress("10.0.0.1"), QHostAddress("::1"), QHostAddress("127.0.0.1")}));
    QVERIFY(ParseAddressList("").isEmpty());
}

void TestWebAccess::cookieValue_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("alone") << QByteArray("ryx_session=abc") << QByteArray("abc");
    QTest::newRow("among others") << QByteArray("a=1; ryx_session=abc; b=2") << QByteArray("abc");
    QTest::newRow("name as a suffix") << QByteArray("xryx_session=bad") << QByteArray();
    QTest::newRow("missing") << QByteArray("a=1") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestWebAccess::cookieValue()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QCOMPARE(CookieValue(header, "ryx_session"), value);
}

void TestWebAccess::basic_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << "Basic " + QByteArray("anna:pw").toBase64() << true << QByteArray("anna")
                           << QByteArray("pw");
    // The split is at the first colon, so anna:p:w gives the password p:w. The lower-case scheme
    // name must be accepted too.
    QTest::newRow("colon in the password")
        << "basic " + QByteArray("anna:p:w").toBase64() << true << QByteArray("anna") << QByteArray("p:w");
    QTest::newRow("no colon") << "Basic " + QByteArray("anna").toBase64() << false << QByteArray() << QByteArray();
    QTest::newRow("no login") << "Basic " + QByteArray(":pw").toBase64() << false << QByteArray() << QByteArray();
    QTest::newRow("not base64") << QByteArray("Basic !!!") << false << QByteArray() << QByteArray();
    QTest::newRow("another scheme") << QByteArray("Bearer abc") << false << QByteArray() << QByteArray();
}

void TestWebAccess::basic()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, ok);
    QFETCH(QByteArray, login);
    QFETCH(QByteArray, password);
    QByteArray gotLogin;
    QByteArray gotPassword;
    QCOMPARE(ParseBasic(header, &gotLogin, &gotPassword), ok);
    if (ok) {
        QCOMPARE(gotLogin, login);
        QCOMPARE(gotPassword, password);
    }
}

QTEST_GUILESS_MAIN(TestWebAccess)
#include "tst_webaccess.moc"
