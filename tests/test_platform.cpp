// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp950.h"
#include "platform/descriptor.h"
#include "platform/errors.h"
#include "platform/language.h"
#include "platform/localaddress.h"
#include "platform/systemerror.h"

#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void cp950RoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QStringLiteral("CommandRequest00") << QByteArray("CommandRequest00");
        QTest::newRow("xu, trail 5C") << QStringLiteral("許") << QByteArray("\xB3\x5C");
        QTest::newRow("connected") << QStringLiteral("已連線！") << QByteArray("\xA4\x77\xB3\x73\xBD\x75\xA1\x49");
        QTest::newRow("empty") << QString() << QByteArray();
    }
    void cp950RoundTrip()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(cp950::fromUnicode(text), bytes);
        QCOMPARE(cp950::toUnicode(bytes), text);
    }

    void cp950Unmappable()
    {
        QCOMPARE(cp950::fromUnicode(QStringLiteral("a😀b")), QByteArray("a?b"));
        QCOMPARE(cp950::toUnicode(QByteArray("a\xB3")), QStringLiteral("a\uFFFD"));
    }

    // A lead byte pairs only with 0x40..0x7E or 0xA1..0xFE; before anything
    // else it stands alone and the next byte is read on its own.
    void cp950InvalidBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("lead, colon") << QByteArray("\xB8:") << QStringLiteral("\uFFFD:");
        QTest::newRow("lead, slash, pair") << QByteArray("\xB8/\xB3\x5C") << QStringLiteral("\uFFFD/許");
        QTest::newRow("lead, 7F") << QByteArray("\xA4\x7F") << QStringLiteral("\uFFFD\x7F");
        QTest::newRow("lead, A0") << QByteArray("\xA4\xA0") << QStringLiteral("\uFFFD\uFFFD");
        QTest::newRow("lead, FF") << QByteArray("\xA4\xFF" "a") << QStringLiteral("\uFFFD\uFFFDa");
        QTest::newRow("unassigned pair") << QByteArray("\x81\x40x") << QStringLiteral("\uFFFDx");
        QTest::newRow("80 alone") << QByteArray("\x80x") << QStringLiteral("\uFFFDx");
    }
    void cp950InvalidBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(cp950::toUnicode(bytes), text);
    }

    void afterLastSeparator_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("separators");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bare") << QByteArray("x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("folders") << QByteArray("a/b\\x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("drive") << QByteArray("C:x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("parent") << QByteArray("..\\..\\x") << QByteArray("\\/:") << QByteArray("x");
        QTest::newRow("trail 5C kept") << QByteArray("d:\\\xB3\x5C.txt") << QByteArray("\\/:") << QByteArray("\xB3\x5C.txt");
        QTest::newRow("only 5C trail") << QByteArray("\xB3\x5C") << QByteArray("\\") << QByteArray("\xB3\x5C");
        QTest::newRow("ends in sep") << QByteArray("dir/") << QByteArray("\\/:") << QByteArray();
        QTest::newRow("slash not a sep") << QByteArray("a/b") << QByteArray("\\") << QByteArray("a/b");
        // Neither ':' nor '/' can be a second byte, so the lead stands alone.
        QTest::newRow("lead, colon") << QByteArray("\xB8:") << QByteArray("\\/:") << QByteArray();
        QTest::newRow("lead, colon, name") << QByteArray("a\\\xB8:x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("lead, slash") << QByteArray("\xB3/x") << QByteArray("\\/") << QByteArray("x");
        // A0 is no second byte but a lead, and pairs with the 5C after it.
        QTest::newRow("lead, pair A0 5C") << QByteArray("\xA4\xA0\\x") << QByteArray("\\") << QByteArray("\xA4\xA0\\x");
        QTest::newRow("lead at end") << QByteArray("a/\xB3") << QByteArray("\\/") << QByteArray("\xB3");
    }
    void afterLastSeparator()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, separators);
        QFETCH(QByteArray, expected);
        QCOMPARE(cp950::afterLastSeparator(bytes, separators), expected);
    }

    void strToInt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("plain") << QStringLiteral("8080") << true << 8080;
        QTest::newRow("blanks") << QStringLiteral(" 21 ") << true << 21;
        QTest::newRow("sign") << QStringLiteral("-5") << true << -5;
        QTest::newRow("hex") << QStringLiteral("$1F") << true << 31;
        QTest::newRow("word") << QStringLiteral("abc") << false << 0;
        QTest::newRow("blank only") << QStringLiteral(" ") << false << 0;
        QTest::newRow("too big") << QStringLiteral("99999999999") << false << 0;
        QTest::newRow("fraction") << QStringLiteral("1.5") << false << 0;
    }
    void strToInt()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        try {
            QCOMPARE(::strToInt(text), value);
            QVERIFY(ok);
        } catch (const TamsiError &e) {
            QVERIFY(!ok);
            QCOMPARE(e.text(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }
    // Each system failure a person may meet reads as a short reason in the
    // program's language; anything else still names its number.
    void systemReasons_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ENOSPC") << ENOSPC << u"磁碟空間不足"_qs;
        QTest::newRow("EDQUOT") << EDQUOT << u"超過磁碟配額"_qs;
        QTest::newRow("EFBIG") << EFBIG << u"檔案太大"_qs;
        QTest::newRow("EIO") << EIO << u"磁碟讀寫錯誤"_qs;
        QTest::newRow("EACCES") << EACCES << u"沒有存取權限"_qs;
        QTest::newRow("EPERM") << EPERM << u"沒有存取權限"_qs;
        QTest::newRow("EROFS") << EROFS << u"磁碟為唯讀"_qs;
        QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << u"檔名太長"_qs;
        QTest::newRow("EINVAL") << EINVAL << u"檔名無效"_qs;
        QTest::newRow("EISDIR") << EISDIR << u"已有同名的資料夾"_qs;
        QTest::newRow("ECONNREFUSED") << ECONNREFUSED << u"對方拒絕連線"_qs;
        QTest::newRow("ECONNRESET") << ECONNRESET << u"連線被對方中斷"_qs;
        QTest::newRow("EPIPE") << EPIPE << u"連線被對方中斷"_qs;
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT << u"連線逾時"_qs;
        QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << u"無法連到對方"_qs;
        QTest::newRow("EADDRINUSE") << EADDRINUSE << u"通訊埠已被使用"_qs;
        QTest::newRow("unknown") << 4242 << u"系統錯誤 4242"_qs;
    }
    void systemReasons()
    {
        QFETCH(int, error);
        QFETCH(QString, reason);
        QCOMPARE(systemReason(error), reason);
        QCOMPARE(socketErrorText(error), u"網路錯誤："_qs + reason);
    }

    // In English too, the reasons are short and follow a colon.
    void systemReasonsInEnglish()
    {
        QVERIFY(Language::use(Language::Choice::English));
        const QString full = systemReason(ENOSPC), unknown = systemReason(4242), network = socketErrorText(ECONNREFUSED);
        Language::use(Language::Choice::Chinese);
        QCOMPARE(full, u"disk full"_qs);
        QCOMPARE(unknown, u"system error 4242"_qs);
        QCOMPARE(network, u"Network error: the peer refused the connection"_qs);
        QCOMPARE(systemReason(ENOSPC), u"磁碟空間不足"_qs);
    }

    // The desktop's languages, most wanted first, as Qt gives them from the
    // locale settings: the first the program has wins, any Chinese taking
    // the designed texts; none had, English.
    void chooseLanguage_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("Taiwan") << QStringList{u"zh-TW"_qs, u"zh-Hant-TW"_qs} << true;
        QTest::newRow("Hong Kong") << QStringList{u"zh-HK"_qs, u"zh-Hant-HK"_qs} << true;
        QTest::newRow("mainland") << QStringList{u"zh-CN"_qs, u"zh-Hans-CN"_qs} << true;
        QTest::newRow("Chinese alone") << QStringList{u"zh"_qs} << true;
        QTest::newRow("underscore form") << QStringList{u"zh_TW.UTF-8"_qs} << true;
        QTest::newRow("US English") << QStringList{u"en-US"_qs, u"en-Latn-US"_qs, u"en"_qs} << false;
        QTest::newRow("English before Chinese") << QStringList{u"en-GB"_qs, u"zh-TW"_qs} << false;
        QTest::newRow("Chinese before English") << QStringList{u"zh-TW"_qs, u"en"_qs} << true;
        QTest::newRow("untranslated, then Chinese") << QStringList{u"de"_qs, u"de-DE"_qs, u"zh-TW"_qs} << true;
        QTest::newRow("untranslated only") << QStringList{u"de-DE"_qs, u"fr"_qs} << false;
        QTest::newRow("C locale") << QStringList{u"C"_qs} << false;
        QTest::newRow("C locale, then Chinese") << QStringList{u"C"_qs, u"zh-TW"_qs} << false;
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("not a language") << QStringList{u"zhx"_qs, u""_qs} << false;
    }
    void chooseLanguage()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(bool, chinese);
        QCOMPARE(Language::choose(uiLanguages), chinese ? Language::Choice::Chinese : Language::Choice::English);
    }

    // Closed once, whoever ends it: a moved-from owner closes nothing, an
    // owner given another descriptor closes the old one.
    void descriptorClosesOnce()
    {
        int pipes[2];
        QVERIFY(::pipe(pipes) == 0);
        const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
        {
            Descriptor a(pipes[0]);
            Descriptor b(std::move(a));
            QVERIFY(!a.valid());
            QVERIFY(isOpen(pipes[0]));
            b = Descriptor(pipes[1]);
            QVERIFY(!isOpen(pipes[0]));
            QVERIFY(isOpen(pipes[1]));
            const int kept = b.release();
            QCOMPARE(kept, pipes[1]);
        }
        QVERIFY(isOpen(pipes[1])); // released: the caller's now
        Descriptor(pipes[1]).close();
        QVERIFY(!isOpen(pipes[1]));
    }

    // An abortive close is a reset at the other end, not an orderly end.
    void descriptorAbortiveClose()
    {
        char c;
        const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        Descriptor listener(tcp);
        sockaddr_in at = ipv4SocketAddress(0x7F000001, 0);
        socklen_t length = sizeof at;
        QVERIFY(::bind(tcp, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && ::listen(tcp, 1) == 0);
        QVERIFY(::getsockname(tcp, reinterpret_cast<sockaddr *>(&at), &length) == 0);
        Descriptor client(::socket(AF_INET, SOCK_STREAM, 0));
        QVERIFY(::connect(client.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
        Descriptor accepted(::accept(tcp, nullptr, nullptr));
        QVERIFY(accepted.valid());
        accepted.closeAbortively();
        QTest::qWait(20);
        QCOMPARE(::recv(client.get(), &c, 1, 0), ssize_t(-1));
        QCOMPARE(errno, ECONNRESET);
    }

    // Interfaces as "name flags address,address" separated by ";", flags from
    // u(p), l(oopback), p(oint to point); the default routes as names.
    void localAddress_data()
    {
        QTest::addColumn<QString>("interfaces");
        QTest::addColumn<QStringList>("routes");
        QTest::addColumn<QString>("chosen");
        const QString lan = u"lo ul 127.0.0.1; eth0 u 192.168.1.20"_qs;
        QTest::newRow("one LAN card") << lan << QStringList{u"eth0"_qs} << u"192.168.1.20"_qs;
        QTest::newRow("bridge listed first")
            << u"lo ul 127.0.0.1; docker0 u 172.17.0.1; br-1a2b u 172.18.0.1; virbr0 u 192.168.122.1; eth0 u 10.0.0.5"_qs
            << QStringList{u"eth0"_qs} << u"10.0.0.5"_qs;
        QTest::newRow("no default route: first real one")
            << u"lo ul 127.0.0.1; lxcbr0 u 10.0.3.1; cni0 u 10.22.0.1; podman0 u 10.88.0.1; veth1 u 10.1.1.1; enp3s0 u 192.168.0.9; wlan0 u 192.168.5.9"_qs
            << QStringList{} << u"192.168.0.9"_qs;
        QTest::newRow("default route on the second card")
            << u"eth0 u 192.168.0.9; wlan0 u 192.168.5.9"_qs << QStringList{u"wlan0"_qs} << u"192.168.5.9"_qs;
        QTest::newRow("default route through a VPN")
            << u"tun0 u 10.8.0.2; wg0 u 10.9.0.2; eth0 u 192.168.1.20"_qs << QStringList{u"tun0"_qs, u"eth0"_qs}
            << u"192.168.1.20"_qs;
        QTest::newRow("point to point by flag, any name")
            << u"ppp0 pu 100.64.0.7; eth1 u 192.168.2.2"_qs << QStringList{u"ppp0"_qs} << u"192.168.2.2"_qs;
        QTest::newRow("tap and down cards passed over")
            << u"tap0 u 10.10.0.1; eth0 - 192.168.1.20; eth1 u 192.168.9.9"_qs << QStringList{u"eth0"_qs}
            << u"192.168.9.9"_qs;
        QTest::newRow("a card without IPv4") << u"eth0 u ; eth1 u 172.20.1.1,172.20.1.2"_qs << QStringList{u"eth0"_qs}
                                             << u"172.20.1.1"_qs;
        QTest::newRow("only loopback") << u"lo ul 127.0.0.1"_qs << QStringList{} << QString();
        QTest::newRow("only bridges") << u"lo ul 127.0.0.1; docker0 u 172.17.0.1"_qs << QStringList{u"docker0"_qs}
                                      << QString();
    }

    void localAddress()
    {
        QFETCH(QString, interfaces);
        QFETCH(QStringList, routes);
        QFETCH(QString, chosen);
        QList<LocalAddress::Interface> list;
        for (const QString &row : interfaces.split(u';')) {
            const QStringList f = row.trimmed().split(u' ');
            LocalAddress::Interface i;
            i.name = f.value(0);
            const QString flags = f.value(1);
            i.up = flags.contains(u'u');
            i.loopback = flags.contains(u'l');
            i.pointToPoint = flags.contains(u'p');
            for (const QString &a : f.value(2).split(u',', Qt::SkipEmptyParts))
                i.addresses.append(QHostAddress(a));
            list.append(i);
        }
        QCOMPARE(LocalAddress::choose(list, routes).toString(), chosen);
    }

    void defaultRoutes()
    {
        const QByteArray table =
            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
            "wlan0\t00000000\t0105A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
            "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
            "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
            "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";
        QCOMPARE(LocalAddress::defaultRoutes(table), (QStringList{u"eth0"_qs, u"wlan0"_qs}));
        QCOMPARE(LocalAddress::defaultRoutes(QByteArray()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
