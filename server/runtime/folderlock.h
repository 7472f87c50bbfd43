#pragma once
// The lock a running server holds on its program folder: an flock on the folder itself, so that
// nothing is written for it and no file can be removed to get past it. The kernel lets go of it
// when the holder ends, however it ends, so a start after a killed server finds it free; the
// descriptor is close-on-exec, so no command a build left running holds it on. A refused start
// learns the holder's pid from the kernel's table of locks (/proc/locks).

#include <QString>

namespace ryx {

class CFolderLock
{
public:
    enum class Result
    {
        Locked,     // ours now (or already)
        Held,       // another open of the folder holds it: `holder` is its pid, 0 when unknown
        Unavailable // the folder cannot be opened or locked; `reason` says why
    };

    CFolderLock() = default;
    ~CFolderLock() { Unlock(); }
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    Result Lock(const QString& folder, qint64* holder, QString* reason);
    bool IsLocked() const { return m_fd >= 0; }
    void Unlock();

private:
    int m_fd = -1;
};

} // namespace ryx
