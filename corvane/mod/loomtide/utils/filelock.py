"""Cross-process file locks over flock(2): shared for readers, exclusive for
writers, between processes of one machine.

A FileLock names its lock file; entering it opens the file (created when
missing, its folder is not) and waits, without limit, until the lock is held;
leaving it closes the file, which releases the lock, and lets any exception
pass.
"""
import fcntl
import os


class FileLock(object):
    def __init__(self, path, share=False):
        self.path = path
        self.share = bool(share)
        self._fd = None

    def acquire(self):
        if self._fd is not None:
            raise RuntimeError("lock on %r is held already" % (self.path,))
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd

    def release(self):
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    @property
    def locked(self):
        return self._fd is not None

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.release()
        return False
