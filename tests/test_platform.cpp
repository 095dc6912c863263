// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp950.h"
#include "desktop/descriptor.h"
#include "platform/errors.h"
#include "desktop/language.h"
#include "desktop/localaddress.h"
#include "platform/messagebox.h"
#include "desktop/scratchfolder.h"
#include "desktop/systemerror.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <numeric>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Boxes recorded and held open until the guard goes; then closed, and
// their records dropped.
static auto holdBoxes()
{
    // An answerer that does nothing still makes MessageBox record the boxes, and holding keeps
    // them open, so a test can look at several at once and close them itself.
    MessageBox::setAnswerer([](const MessageBox::Record &) {});
    MessageBox::setHeld(true);
    // The caller has to keep the returned guard in a named variable until its checks are over. A
    // discarded one would run this clean-up at once, and the test would go on without held boxes.
    // The two take calls throw their results away so that the next test starts with empty records.
    return qScopeGuard([] {
        MessageBox::closeAll();
        MessageBox::setHeld(false);
        MessageBox::clearAnswerer();
        MessageBox::takeRecorded();
        MessageBox::takeDetailed();
    });
}

// Qt Test runs the private slots in the order they are declared, and a slot with a matching
// _data() runs once for each row of that table. The slots share one process, so the language, the
// open and recorded boxes, the environment variables and the scratch folder carry over from one to
// the next. A test that changes one of these puts it back, mostly through a scope guard, because a
// failed QCOMPARE or QVERIFY leaves the slot early.
class TestPlatform : public QObject {
    Q_OBJECT

    // "E:" an error box, "N:" a notice, "I:" the error caption with the
    // information icon; then the text.
    static QString boxText(const MessageBox::Record &box)
    {
        // The caption is looked at before the icon, so a box with the notice caption reads "N"
        // whatever its icon. Under another caption, each icon but Error reads "I".
        const QString kind = box.caption == MessageBox::kNoticeCaption ? u"N"_s
                             : box.icon == MessageBox::Icon::Error     ? u"E"_s
                                                                       : u"I"_s;
        return kind + u':' + box.text;
    }
    // The order of openBoxes() is kept, and the tables rely on it: boxes stand in the order they
    // were opened, and a box that counts a later show stays in its place.
    static QStringList openBoxTexts()
    {
        QStringList texts;
        for (const MessageBox::Record &box : MessageBox::openBoxes())
            texts << boxText(box);
        return texts;
    }

private slots:
    void cp950RoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("ascii") << QStringLiteral("CommandRequest00") << QByteArray("CommandRequest00");
        // The second byte of this character is 0x5C, the same value as an ASCII backslash. Code
        // that looks at single bytes would take it for a separator or an escape, which is why it
        // comes back in the separator rows further down.
        QTest::newRow("xu, trail 5C") << QStringLiteral("許") << QByteArray("\xB3\x5C");
        QTest::newRow("connected") << QStringLiteral("已連線！") << QByteArray("\xA4\x77\xB3\x73\xBD\x75\xA1\x49");
        QTest::newRow("empty") << QString() << QByteArray();
    }
    // Both directions are checked against the same row, so a pair of matching mistakes in the
    // encoder and the decoder can't cancel out.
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
        // A lead byte that ends the input has nothing to pair with and becomes one U+FFFD; it is
        // neither dropped nor read past the end.
        QCOMPARE(cp950::toUnicode(QByteArray("a\xB3")), QStringLiteral("a\uFFFD"));
    }

    // A lead byte pairs only with 0x40..0x7E or 0xA1..0xFE; before anything
    // else it stands alone and the next byte is read on its own.
    void cp950InvalidBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // ':' is 0x3A, below the first allowed second byte 0x40, so it is not swallowed by the
        // lead and survives as itself.
        QTest::newRow("lead, colon") << QByteArray("\xB8:") << QStringLiteral("\uFFFD:");
        // After the lone lead and the slash, decoding is back in step: B3 5C is still read as one
        // pair.
        QTest::newRow("lead, slash, pair") << QByteArray("\xB8/\xB3\x5C") << QStringLiteral("\uFFFD/許");
        // 0x7F lies just past the end of the lower range, 0x7E.
        QTest::newRow("lead, 7F") << QByteArray("\xA4\x7F") << QStringLiteral("\uFFFD\x7F");
        // 0xA0 lies just before the upper range, 0xA1. It can't complete the pair, and then stands
        // at the end with nothing after it, so each byte gives its own U+FFFD.
        QTest::newRow("lead, A0") << QByteArray("\xA4\xA0") << QStringLiteral("\uFFFD\uFFFD");
        // The literal is split because 'a' is a hex digit: written in one piece, the escape would
        // run on as \xFFa.
        QTest::newRow("lead, FF") << QByteArray("\xA4\xFF" "a") << QStringLiteral("\uFFFD\uFFFDa");
        // 0x40 is a permitted second byte, so the two bytes are used up together and give one
        // U+FFFD, although no character is assigned to them. Read singly, the 0x40 would show up
        // as '@' before the 'x'.
        QTest::newRow("unassigned pair") << QByteArray("\x81\x40x") << QStringLiteral("\uFFFDx");
        // 'x' is 0x78, which could be a second byte. That it survives shows that 0x80 is not
        // treated as a lead.
        QTest::newRow("80 alone") << QByteArray("\x80x") << QStringLiteral("\uFFFDx");
    }
    void cp950InvalidBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(cp950::toUnicode(bytes), text);
    }

    // The function under test returns what follows the last separator, but has to walk the bytes
    // as cp950 pairs, since 0x5C may be the second half of a character. The separators are passed
    // in, so the same input can give another result with another set.
    void afterLastSeparator_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("separators");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bare") << QByteArray("x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("folders") << QByteArray("a/b\\x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("drive") << QByteArray("C:x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("parent") << QByteArray("..\\..\\x") << QByteArray("\\/:") << QByteArray("x");
        // Here 0x5C occurs twice: first as the separator after "d:", then as the second byte of B3
        // 5C. Only the first counts; a plain search for the last backslash would return ".txt".
        QTest::newRow("trail 5C kept") << QByteArray("d:\\\xB3\x5C.txt") << QByteArray("\\/:") << QByteArray("\xB3\x5C.txt");
        // The whole input is one character, so there is no separator and everything comes back.
        QTest::newRow("only 5C trail") << QByteArray("\xB3\x5C") << QByteArray("\\") << QByteArray("\xB3\x5C");
        // A separator at the very end leaves an empty name, not the folder's name.
        QTest::newRow("ends in sep") << QByteArray("dir/") << QByteArray("\\/:") << QByteArray();
        QTest::newRow("slash not a sep") << QByteArray("a/b") << QByteArray("\\") << QByteArray("a/b");
        // Neither ':' nor '/' can be a second byte, so the lead stands alone.
        QTest::newRow("lead, colon") << QByteArray("\xB8:") << QByteArray("\\/:") << QByteArray();
        QTest::newRow("lead, colon, name") << QByteArray("a\\\xB8:x.txt") << QByteArray("\\/:") << QByteArray("x.txt");
        QTest::newRow("lead, slash") << QByteArray("\xB3/x") << QByteArray("\\/") << QByteArray("x");
        // A0 is no second byte but a lead, and pairs with the 5C after it.
        QTest::newRow("lead, pair A0 5C") << QByteArray("\xA4\xA0\\x") << QByteArray("\\") << QByteArray("\xA4\xA0\\x");
        // The unpaired lead after the slash is still part of the name and is returned unchanged.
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
        // A leading '$' marks hexadecimal: 1F is 1 * 16 + 15 = 31.
        QTest::newRow("hex") << QStringLiteral("$1F") << true << 31;
        QTest::newRow("word") << QStringLiteral("abc") << false << 0;
        QTest::newRow("blank only") << QStringLiteral(" ") << false << 0;
        // The digits are well formed, but the value is above 2147483647, the largest 32-bit int.
        // It is refused rather than wrapped or cut to the limit.
        QTest::newRow("too big") << QStringLiteral("99999999999") << false << 0;
        QTest::newRow("fraction") << QStringLiteral("1.5") << false << 0;
    }
    void strToInt()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        try {
            // The leading :: is needed because inside the class the plain name means this test
            // slot, which hides the global function.
            QCOMPARE(::strToInt(text), value);
            // Reached only when nothing was thrown. Rows that must fail carry the value 0, so a
            // function that quietly returned 0 for "abc" would pass the comparison above and be
            // caught here.
            QVERIFY(ok);
        } catch (const TamsiError &e) {
            QVERIFY(!ok);
            // The message quotes the text as it was given, blanks included: the row with a single
            // blank expects "' '" at the front.
            QCOMPARE(e.text(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }
    // Each system failure a person may meet reads as a short reason in the
    // program's language; anything else still names its number.
    void systemReasons_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("reason");
        QTest::newRow("ENOSPC") << ENOSPC << u"磁碟空間不足"_s;
        QTest::newRow("EDQUOT") << EDQUOT << u"超過磁碟配額"_s;
        QTest::newRow("EFBIG") << EFBIG << u"檔案太大"_s;
        QTest::newRow("EIO") << EIO << u"磁碟讀寫錯誤"_s;
        QTest::newRow("EACCES") << EACCES << u"沒有存取權限"_s;
        // EPERM gives the same words as EACCES, as EPIPE does for ECONNRESET further down:
        // different numbers, but one reason for the reader.
        QTest::newRow("EPERM") << EPERM << u"沒有存取權限"_s;
        QTest::newRow("EROFS") << EROFS << u"磁碟為唯讀"_s;
        QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << u"檔名太長"_s;
        QTest::newRow("EINVAL") << EINVAL << u"檔名無效"_s;
        QTest::newRow("EISDIR") << EISDIR << u"已有同名的資料夾"_s;
        QTest::newRow("ECONNREFUSED") << ECONNREFUSED << u"對方拒絕連線"_s;
        QTest::newRow("ECONNRESET") << ECONNRESET << u"連線被對方中斷"_s;
        QTest::newRow("EPIPE") << EPIPE << u"連線被對方中斷"_s;
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT << u"連線逾時"_s;
        QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << u"無法連到對方"_s;
        QTest::newRow("EADDRINUSE") << EADDRINUSE << u"通訊埠已被使用"_s;
        QTest::newRow("ENOLCK") << ENOLCK << u"無法鎖定檔案"_s;
        QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << u"正被其他程式使用"_s;
        // 4242 has no reason of its own in the table, so it takes the fallback that names the
        // number.
        QTest::newRow("unknown") << 4242 << u"系統錯誤 4242"_s;
    }
    void systemReasons()
    {
        QFETCH(int, error);
        QFETCH(QString, reason);
        QCOMPARE(systemReason(error), reason);
        // The socket text is the same reason behind a fixed prefix, and that holds for the disk
        // errors and the unknown number as well.
        QCOMPARE(socketErrorText(error), u"網路錯誤："_s + reason);
    }

    // In English too, the reasons are short and follow a colon.
    void systemReasonsInEnglish()
    {
        QVERIFY(Language::use(Language::Choice::English));
        // The texts are only collected here and compared after the language is back. A comparison
        // that failed while English was in use would leave the slot early, and later tests that
        // expect Chinese would fail with it.
        const QString full = systemReason(ENOSPC), unknown = systemReason(4242), network = socketErrorText(ECONNREFUSED);
        Language::use(Language::Choice::Chinese);
        QCOMPARE(full, u"disk full"_s);
        QCOMPARE(unknown, u"system error 4242"_s);
        QCOMPARE(network, u"Network error: the peer refused the connection"_s);
        // Asking again after the switch shows that the reason follows the language in use at the
        // time of the call, not the one of an earlier call.
        QCOMPARE(systemReason(ENOSPC), u"磁碟空間不足"_s);
    }

    // The desktop's languages, most wanted first, as Qt gives them from the
    // locale settings: the first the program has wins, any Chinese taking
    // the designed texts; none had, English.
    void chooseLanguage_data()
    {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("Taiwan") << QStringList{u"zh-TW"_s, u"zh-Hant-TW"_s} << true;
        QTest::newRow("Hong Kong") << QStringList{u"zh-HK"_s, u"zh-Hant-HK"_s} << true;
        QTest::newRow("mainland") << QStringList{u"zh-CN"_s, u"zh-Hans-CN"_s} << true;
        QTest::newRow("Chinese alone") << QStringList{u"zh"_s} << true;
        // The form of a locale variable, with an underscore and a character set, is understood as
        // well as the form with hyphens.
        QTest::newRow("underscore form") << QStringList{u"zh_TW.UTF-8"_s} << true;
        QTest::newRow("US English") << QStringList{u"en-US"_s, u"en-Latn-US"_s, u"en"_s} << false;
        QTest::newRow("English before Chinese") << QStringList{u"en-GB"_s, u"zh-TW"_s} << false;
        QTest::newRow("Chinese before English") << QStringList{u"zh-TW"_s, u"en"_s} << true;
        // German is passed over without ending the search, so the Chinese entry behind it still
        // wins over the English fallback.
        QTest::newRow("untranslated, then Chinese") << QStringList{u"de"_s, u"de-DE"_s, u"zh-TW"_s} << true;
        QTest::newRow("untranslated only") << QStringList{u"de-DE"_s, u"fr"_s} << false;
        QTest::newRow("C locale") << QStringList{u"C"_s} << false;
        // "C" counts as English and ends the search, unlike a language the program lacks. The
        // Chinese entry behind it is not reached.
        QTest::newRow("C locale, then Chinese") << QStringList{u"C"_s, u"zh-TW"_s} << false;
        QTest::newRow("none") << QStringList{} << false;
        // Beginning with "zh" is not enough: the language part has to be "zh" as a whole.
        QTest::newRow("not a language") << QStringList{u"zhx"_s, u""_s} << false;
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
        // F_GETFD only reads the descriptor's flags and fails on a closed number, so it probes
        // without changing anything. The kernel may give a closed number out again at the next
        // open, so the answer means something only right after the close.
        const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
        {
            Descriptor a(pipes[0]);
            Descriptor b(std::move(a));
            QVERIFY(!a.valid());
            QVERIFY(isOpen(pipes[0]));
            // The assignment closes pipes[0], which b held, and takes pipes[1] out of the
            // temporary. If the temporary kept its number, its destructor would close pipes[1] at
            // the end of this statement and the check two lines down would fail.
            b = Descriptor(pipes[1]);
            QVERIFY(!isOpen(pipes[0]));
            QVERIFY(isOpen(pipes[1]));
            // After release() b owns nothing, so leaving the block must not close pipes[1]. The
            // check behind the block depends on this.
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
        // This overwrites the address with the one really bound. It has to come between bind and
        // connect, as the client learns the chosen port from it.
        QVERIFY(::getsockname(tcp, reinterpret_cast<sockaddr *>(&at), &length) == 0);
        Descriptor client(::socket(AF_INET, SOCK_STREAM, 0));
        // One thread can play both ends: the kernel completes the connection into the listen
        // queue, so connect() returns before accept() is called.
        QVERIFY(::connect(client.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
        Descriptor accepted(::accept(tcp, nullptr, nullptr));
        QVERIFY(accepted.valid());
        accepted.closeAbortively();
        QTest::qWait(20);
        // After an orderly close recv() would return 0. Only a reset gives -1 with ECONNRESET, so
        // the two checks together tell the two kinds of close apart.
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
        const QString lan = u"lo ul 127.0.0.1; eth0 u 192.168.1.20"_s;
        QTest::newRow("one LAN card") << lan << QStringList{u"eth0"_s} << u"192.168.1.20"_s;
        QTest::newRow("bridge listed first")
            << u"lo ul 127.0.0.1; docker0 u 172.17.0.1; br-1a2b u 172.18.0.1; virbr0 u 192.168.122.1; eth0 u 10.0.0.5"_s
            << QStringList{u"eth0"_s} << u"10.0.0.5"_s;
        // With no route to go by, the list order decides, but names of bridges, containers and
        // virtual pairs are skipped first. That leaves enp3s0 and wlan0, and the earlier one wins.
        QTest::newRow("no default route: first real one")
            << u"lo ul 127.0.0.1; lxcbr0 u 10.0.3.1; cni0 u 10.22.0.1; podman0 u 10.88.0.1; veth1 u 10.1.1.1; enp3s0 u 192.168.0.9; wlan0 u 192.168.5.9"_s
            << QStringList{} << u"192.168.0.9"_s;
        // The route counts for more than the order of the list: eth0 stands first but is not
        // chosen.
        QTest::newRow("default route on the second card")
            << u"eth0 u 192.168.0.9; wlan0 u 192.168.5.9"_s << QStringList{u"wlan0"_s} << u"192.168.5.9"_s;
        // tun0 has the first default route and no 'p' flag here, so it is its name that rules it
        // out. The next route, eth0, is then taken.
        QTest::newRow("default route through a VPN")
            << u"tun0 u 10.8.0.2; wg0 u 10.9.0.2; eth0 u 192.168.1.20"_s << QStringList{u"tun0"_s, u"eth0"_s}
            << u"192.168.1.20"_s;
        // The only route leads through a card ruled out by its flag, so the choice falls back to
        // the first usable card in the list.
        QTest::newRow("point to point by flag, any name")
            << u"ppp0 pu 100.64.0.7; eth1 u 192.168.2.2"_s << QStringList{u"ppp0"_s} << u"192.168.2.2"_s;
        // "-" stands for no flags, so eth0 is down and is passed over even though the default
        // route names it; tap0 goes by its name. eth1 is what remains.
        QTest::newRow("tap and down cards passed over")
            << u"tap0 u 10.10.0.1; eth0 - 192.168.1.20; eth1 u 192.168.9.9"_s << QStringList{u"eth0"_s}
            << u"192.168.9.9"_s;
        // eth0 is up and has the route but no address to offer. Of the two addresses on eth1 the
        // first is taken.
        QTest::newRow("a card without IPv4") << u"eth0 u ; eth1 u 172.20.1.1,172.20.1.2"_s << QStringList{u"eth0"_s}
                                             << u"172.20.1.1"_s;
        QTest::newRow("only loopback") << u"lo ul 127.0.0.1"_s << QStringList{} << QString();
        // A default route does not make a bridge acceptable. With nothing left the result is an
        // empty address, not the loopback one.
        QTest::newRow("only bridges") << u"lo ul 127.0.0.1; docker0 u 172.17.0.1"_s << QStringList{u"docker0"_s}
                                      << QString();
    }

    void localAddress()
    {
        QFETCH(QString, interfaces);
        QFETCH(QStringList, routes);
        QFETCH(QString, chosen);
        QList<LocalAddress::Interface> list;
        for (const QString &row : interfaces.split(u';')) {
            // A row without addresses has only two fields after trimming. value() then gives an
            // empty string where indexing with [] would be out of range, and SkipEmptyParts below
            // turns that into no addresses at all.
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
        // A null QHostAddress turns into an empty string, which is how the rows without a usable
        // card are compared.
        QCOMPARE(LocalAddress::choose(list, routes).toString(), chosen);
    }

    // Boxes of one cause: shows are steps ("E:x:a" shows an error box of
    // cause "x" with the text "a", "close:0" closes the oldest open box,
    // "set:2:b" gives the box of the third show the text "b"). Every show has
    // a continuation that notes its number; closing a box runs the newest of
    // those it counted, once, from the event loop.
    void boxPerCause_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QList<int>>("ranBefore"); // once the steps are done
        QTest::addColumn<QList<int>>("ranAfter");  // once all boxes are closed
        QTest::newRow("same text twice") << QStringList{u"E:x:a"_s, u"E:x:a"_s} << QStringList{u"E:a（2 次）"_s}
                                         << QList<int>{} << QList<int>{1};
        // A thousand shows with the cause "abort" and a different text each time must end in one
        // box. It carries the last text, number 999, and the count 1000, and its closing runs just
        // the last continuation.
        QStringList varied;
        for (int i = 0; i < 1000; ++i)
            varied << u"E:abort:對方中止了第 %1 個檔案"_s.arg(i);
        QTest::newRow("other words each time") << varied << QStringList{u"E:對方中止了第 999 個檔案（1000 次）"_s}
                                               << QList<int>{} << QList<int>{999};
        QTest::newRow("same words, other causes") << QStringList{u"E:x:a"_s, u"E:y:a"_s}
                                                  << QStringList{u"E:a"_s, u"E:a"_s} << QList<int>{}
                                                  << QList<int>{0, 1};
        QTest::newRow("newest caption and icon") << QStringList{u"E:x:a"_s, u"N:x:b"_s, u"I:x:c"_s}
                                                 << QStringList{u"I:c（3 次）"_s} << QList<int>{} << QList<int>{2};
        // Shows 0 and 2 share cause x and show 1 has cause y. The box of x was opened first and
        // keeps that place although its text is newer, so closing all runs 2 before 1.
        QTest::newRow("other cause between") << QStringList{u"E:x:a"_s, u"E:y:b"_s, u"E:x:c"_s}
                                             << QStringList{u"E:c（2 次）"_s, u"E:b"_s} << QList<int>{}
                                             << QList<int>{2, 1};
        // Shows 0 and 1 are counted in one box, and closing it runs continuation 1. Show 2 then
        // opens a new box, whose count starts over, so its text has no number behind it.
        QTest::newRow("closed, then shown again")
            << QStringList{u"E:x:a"_s, u"E:x:a"_s, u"close:0"_s, u"E:x:a"_s} << QStringList{u"E:a"_s}
            << QList<int>{1} << QList<int>{1, 2};
        // Setting the text by hand leaves the box under cause x: the next show of x is counted
        // there as the second instead of opening another box.
        QTest::newRow("a new text keeps the cause") << QStringList{u"N:x:a"_s, u"set:0:b"_s, u"N:x:c"_s}
                                                    << QStringList{u"N:c（2 次）"_s} << QList<int>{}
                                                    << QList<int>{1};
        QTest::newRow("the count stays behind a new text")
            << QStringList{u"N:x:a"_s, u"N:x:a"_s, u"N:x:a"_s, u"set:0:b"_s} << QStringList{u"N:b（3 次）"_s}
            << QList<int>{} << QList<int>{2};
    }
    void boxPerCause()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, open);
        QFETCH(QList<int>, ranBefore);
        QFETCH(QList<int>, ranAfter);
        const auto cleanUp = holdBoxes();
        QList<int> ran;
        QList<MessageBox::Id> ids;
        for (const QString &step : steps) {
            // The fields are split at every ASCII colon, so a text in the table must not contain
            // one.
            const QStringList parts = step.split(u':');
            if (parts[0] == u"close") {
                // A copy is needed to compare with after the close. Callbacks run from inside
                // close() could meet the caller halfway through its own work, so they have to wait
                // for the event loop.
                const QList<int> before = ran;
                QVERIFY(MessageBox::close(parts[1].toInt()));
                QCOMPARE(ran, before); // nothing runs inside close()
            } else if (parts[0] == u"set") {
                // "set" looks up the id of a numbered show, while "close" above passes its number
                // straight on as a position among the open boxes. The two numbers differ once a
                // box has counted several shows or been closed.
                QVERIFY(MessageBox::setText(ids[parts[1].toInt()], parts[2]));
            } else {
                // Only shows add an id, so this number counts shows and not steps. In "closed,
                // then shown again" the fourth step is therefore show 2.
                const int n = int(ids.size());
                // The number is captured by value, because the continuation runs from the event
                // loop long after this round of the loop has ended.
                const auto then = [&ran, n] { ran << n; };
                const MessageBox::Icon icon = parts[0] == u"I" ? MessageBox::Icon::Information
                                              : parts[0] == u"N" ? MessageBox::Icon::None
                                                                 : MessageBox::Icon::Error;
                const QString caption = parts[0] == u"N" ? MessageBox::kNoticeCaption : MessageBox::errorCaption();
                // The causes are spelled out here as literals. A row that uses a new cause would
                // land in the "abort" box until it gets a branch of its own.
                ids << (parts[1] == u"x"   ? MessageBox::show("x", parts[2], caption, icon, then)
                        : parts[1] == u"y" ? MessageBox::show("y", parts[2], caption, icon, then)
                                           : MessageBox::show("abort", parts[2], caption, icon, then));
                QVERIFY(ids.last() != 0);
            }
        }
        // Continuations of boxes closed by a step are still waiting in the event loop. They have
        // to run before the list is compared with ranBefore.
        QCoreApplication::processEvents();
        QCOMPARE(openBoxTexts(), open);
        QCOMPARE(ran, ranBefore);
        // A test's record reads as the box does: one record per box opened.
        QStringList recorded;
        for (const MessageBox::Record &box : MessageBox::takeRecorded())
            recorded << boxText(box);
        // The check goes one way only: each open box must have a record with its final count and
        // text, while records of boxes closed by a step may be there too.
        for (const QString &box : open)
            QVERIFY2(recorded.contains(box), qPrintable(recorded.join(u", ")));

        const qsizetype before = ran.size();
        MessageBox::closeAll();
        QCOMPARE(ran.size(), before); // from the event loop, not inside the close
        QCoreApplication::processEvents();
        QCOMPARE(ran, ranAfter);
        QCOMPARE(MessageBox::openCount(), 0);
    }

    // Details under a box's text are no part of what makes boxes the same:
    // a show with other details counts in the open box, which then shows
    // the newest. A test reads them apart from the texts.
    void boxDetails()
    {
        const auto cleanUp = holdBoxes();
        const MessageBox::Id done = MessageBox::notice("done", u"完畢"_s, u"3 秒"_s, {});
        // Cause and text match and only the details differ, so the show is counted in the open box
        // and returns the id of that box.
        QCOMPARE(MessageBox::notice("done", u"完畢"_s, u"5 秒"_s, {}), done);
        MessageBox::error("failed", u"失敗"_s);
        QCOMPARE(MessageBox::openCount(), 2);
        QCOMPARE(MessageBox::takeRecorded().size(), 2);
        // Two boxes are open, but just the one with details is listed here. The "failed" box was
        // shown without any.
        QList<MessageBox::Record> detailed = MessageBox::takeDetailed();
        QCOMPARE(detailed.size(), 1);
        QCOMPARE(detailed[0].text, MessageBox::countedText(u"完畢"_s, 2));
        QCOMPARE(detailed[0].details, u"5 秒"_s);
        QVERIFY(MessageBox::setDetails(done, u"7 秒"_s));
        QCOMPARE(MessageBox::openBoxes().value(0).details, u"7 秒"_s);
        // The earlier take emptied this list. Changing the details of the open box puts it in
        // again, with the new details.
        detailed = MessageBox::takeDetailed();
        QCOMPARE(detailed.size(), 1);
        QCOMPARE(detailed[0].details, u"7 秒"_s);
        MessageBox::closeAll();
        // The id of a closed box stays unusable: the call returns false and does not touch another
        // box.
        QVERIFY(!MessageBox::setDetails(done, u"9 秒"_s));

        // On the screen, under the text, and redrawn when they change.
        MessageBox::clearAnswerer();
        // With the answerer gone the box becomes a real QMessageBox. The guard at the top still
        // closes it when the test ends.
        const MessageBox::Id shown = MessageBox::notice("done", u"完畢"_s, u"3 秒"_s, {});
        QVERIFY(MessageBox::setDetails(shown, u"4 秒"_s));
        // The window may appear or redraw only after some turns of the event loop, so the search
        // is repeated until it succeeds or times out.
        QTRY_VERIFY([] {
            for (QWidget *window : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(window); box && box->isVisible())
                    return box->text() == u"完畢"_s && box->informativeText() == u"4 秒"_s;
            return false;
        }());
    }

    // On the screen: one box, redrawn with its count and newest words; ids
    // of the shows it counted are its own. A repeat raises it without taking
    // the keyboard from the window the user types in.
    void boxPerCauseOnScreen()
    {
        MessageBox::clearAnswerer();
        QLineEdit typing;
        typing.show();
        QVERIFY(QTest::qWaitForWindowExposed(&typing));
        int ran = 0;
        const MessageBox::Id first = MessageBox::error("no-answer", u"沒有回應 0"_s, [&ran] { ++ran; });
        QList<QMessageBox *> shown;
        // The list is rebuilt from the top-level windows at each call, so the pointers in it are
        // those of boxes visible now. Call this before using shown.
        const auto shownBoxes = [&] {
            shown.clear();
            for (QWidget *window : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(window); box && box->isVisible())
                    shown << box;
            return shown.size();
        };
        QTRY_COMPARE(shownBoxes(), 1);
        // The first box may have become the active window when it opened. The text field has to be
        // active before the repeats, or the later check that they left it active would prove
        // nothing.
        typing.activateWindow();
        QTRY_VERIFY(typing.isActiveWindow());
        // Two more shows with other words return the first id, which makes three in all, the count
        // checked next.
        for (int i = 1; i < 3; ++i)
            QCOMPARE(MessageBox::error("no-answer", u"沒有回應 %1"_s.arg(i), [&ran] { ++ran; }), first);
        QCOMPARE(MessageBox::count(first), 3);
        // The order matters: shownBoxes() refills the list, and only when it holds exactly one box
        // is shown[0] read.
        QTRY_VERIFY(shownBoxes() == 1 && shown[0]->text() == u"沒有回應 2（3 次）"_s);
        QVERIFY(typing.isActiveWindow());
        // Accepting the box stands for the user's press of its button. Three continuations were
        // handed in, but ran must reach just 1.
        shown[0]->accept();
        QTRY_COMPARE(ran, 1);
        QVERIFY(!MessageBox::isOpen(first));
        QCOMPARE(MessageBox::count(first), 0);
        // A new show of the same cause gets a new id, so an old id kept by a caller can't come to
        // mean the later box.
        QVERIFY(MessageBox::error("no-answer", u"沒有回應"_s) != first);
        MessageBox::closeAll();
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
        // The extra parentheses keep the comma inside the braces from being read as an argument
        // separator of the macro.
        QCOMPARE(LocalAddress::defaultRoutes(table), (QStringList{u"eth0"_s, u"wlan0"_s}));
        QCOMPARE(LocalAddress::defaultRoutes(QByteArray()), QStringList());
    }

    // The working files' folder: under $XDG_RUNTIME_DIR only when that is a
    // folder of this user's, else in the temporary folder; owner-only, one
    // for every thread that asks, gone with what it holds once removed.
    // Where none can be made, no path: writing the files fails.
    void scratchFolder_data()
    {
        QTest::addColumn<QString>("runtime"); // "ours", "unset", "missing", "others"
        QTest::addColumn<bool>("underRuntime");
        QTest::newRow("runtime folder of ours") << u"ours"_s << true;
        QTest::newRow("runtime folder unset") << u"unset"_s << false;
        QTest::newRow("runtime folder missing") << u"missing"_s << false;
        QTest::newRow("runtime folder of another user") << u"others"_s << false;
        QTest::newRow("nowhere to make it") << u"nowhere"_s << false;
    }
    void scratchFolder()
    {
        QFETCH(QString, runtime);
        QFETCH(bool, underRuntime);
        QTemporaryDir temp, runtimeDir;
        QVERIFY(temp.isValid() && runtimeDir.isValid());
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR"), oldTemp = qgetenv("TMPDIR");
        // This guard is declared after the two temporary folders and so runs before they are
        // deleted: the scratch folder inside one of them goes first, then the variables are put
        // back for the tests that follow.
        const auto restore = qScopeGuard([&] {
            ScratchFolder::remove();
            qputenv("XDG_RUNTIME_DIR", oldRuntime);
            qputenv("TMPDIR", oldTemp);
        });
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        if (runtime == u"nowhere") {
            qunsetenv("XDG_RUNTIME_DIR");
            qputenv("TMPDIR", QFile::encodeName(temp.filePath(u"gone"_s)));
            // A folder made by earlier use would still be handed out, so it has to go before the
            // failure can be provoked.
            ScratchFolder::remove();
            QCOMPARE(ScratchFolder::filePath(u"Temp.jpg"_s), QString());
            qputenv("TMPDIR", QFile::encodeName(temp.path())); // tried again at the next use
        } else if (runtime == u"unset") {
            qunsetenv("XDG_RUNTIME_DIR");
        } else if (runtime == u"missing") {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.filePath(u"gone"_s)));
        } else {
            // Root owns "/", which root can't use as another user's folder.
            QString path = runtimeDir.path();
            if (runtime == u"others") {
                // As root, "/" would count as the user's own, so the runtime folder is given to
                // another owner instead. Any other user can't change owners, but finds in "/" a
                // folder that belongs to root.
                if (::geteuid() == 0)
                    QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
                else
                    path = u"/"_s;
            }
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
        }
        // Dropping any folder made so far makes the threads below choose and create one under the
        // variables just set.
        ScratchFolder::remove();

        // All four elements exist before a thread starts, so the references stay valid and each
        // thread writes only its own. The threads may ask for the folder at the same moment, and
        // every one must get the same path.
        std::vector<QString> paths(4);
        std::vector<std::thread> threads;
        for (QString &path : paths)
            threads.emplace_back([&path] { path = ScratchFolder::filePath(u"Temp.jpg"_s); });
        for (std::thread &thread : threads)
            thread.join();
        const QString file = paths[0];
        for (const QString &path : paths)
            QCOMPARE(path, file);
        // The inner path() is the folder that holds the file; path() of that folder, used below,
        // is the place it was made in.
        const QFileInfo folder(QFileInfo(file).path());
        QCOMPARE(folder.path(), underRuntime ? runtimeDir.path() : temp.path());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(folder.filePath()).constData(), &info), 0);
        // The mask removes the file type and keeps all the permission bits, so the mode must be
        // exactly 0700, with no access for group or others.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        // Leaving a file in the folder makes remove() deal with one that isn't empty, which a
        // plain rmdir would refuse.
        QFile written(file);
        QVERIFY(written.open(QIODevice::WriteOnly));
        QCOMPARE(written.write("picture"), qint64(7));
        written.close();

        ScratchFolder::remove();
        // This is the first question to the QFileInfo that needs the disk. An earlier one could
        // have left a cached answer that the folder exists.
        QVERIFY(!folder.exists());
        // After a removal the next request makes a new folder under another name, so a path kept
        // from before never points into the new one.
        const QString next = ScratchFolder::filePath(u"Temp.jpg"_s);
        QVERIFY(!next.isEmpty() && QFileInfo(next).path() != folder.filePath());
        QVERIFY(QFileInfo(QFileInfo(next).path()).isDir());
    }
};

// The main() this expands to creates the application object before the slots run; the tests with
// real windows and processEvents() need it. The .moc file has to be included because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(TestPlatform)
#include "test_platform.moc"
