#include "Harness/TestEnvironment.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

class SystemLogTest : public TestEnvironment {};

// The real syslog(3) path: the emitter runs in a private mount namespace whose /dev/log is a
// socket of ours, so the datagrams that journald would receive can be read back.
TEST_F(SystemLogTest, EveryLogLineAlsoReachesTheSystemLogWithItsLevel) {
    QProcess run;
    run.start(QStringLiteral("unshare"),
              {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
               QStringLiteral("sh"), QStringLiteral("-c"),
               QStringLiteral("mount -t tmpfs none /dev && exec python3 \"$0\" \"$1\""),
               QStringLiteral(CORVALEN_SYSLOG_LISTENER), QStringLiteral(CORVALEN_SYSLOG_EMITTER)});
    ASSERT_TRUE(run.waitForFinished(20000));
    if (run.exitCode() != 0 && run.readAllStandardOutput().isEmpty())
        GTEST_SKIP() << "no private mount namespace here: " << run.readAllStandardError().toStdString();

    const QString received = QString::fromUtf8(run.readAllStandardOutput());
    // <14> is user.info and <11> user.err; the identifier is "corvalen" with the process id.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("<14>.*corvalen\\[\\d+\\]: agent: bridge listening"))
                    .match(received)
                    .hasMatch())
        << received.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("<11>.*corvalen\\[\\d+\\]: take failed: no audio"))
                    .match(received)
                    .hasMatch())
        << received.toStdString();
    EXPECT_NE(readText(defaultDataRoot() / "Logs" / "corvalen.log").find(" ERROR take failed: no audio\n"),
              std::string::npos);
}
