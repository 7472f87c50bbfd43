#pragma once
// Pieces of the tests that start real programs: ports reserved for one test, the program's
// output awaited with a bound, and a gate that holds a stand-in build command until the test
// lets it go.

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace ryx::test {

// A port nobody listens on now and no other test of this user is given while this process
// lives: each port handed out is held by a lock on a file named after it in a folder shared by
// every test process (see processes.cpp). 0 when none could be had.
quint16 FreePort();

// Reads `process`'s standard output into `output` until it holds `text`; false when the process
// ends or `ms` pass first.
bool WaitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int ms);

// A FIFO that a build command such as sh -c "read line < gate" waits on.
class Gate
{
public:
    explicit Gate(const QString& path);
    ~Gate() { Close(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool Make();
    // O_RDWR never blocks on a FIFO; the line stays readable while this end is open.
    bool Open();
    // True once a reader took the line.
    bool Drained();
    void Close();

private:
    QByteArray m_path;
    int m_fd = -1;
};

} // namespace ryx::test
