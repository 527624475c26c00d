// Opening the files the station reads and writes so that no name planted in
// their place can redirect, clobber or block it: nothing here follows a
// link where it writes, waits on a FIFO or a device, or truncates a file.
#pragma once

// The regular file at `path`, opened read-only; -1 with errno set (EINVAL
// for anything not a regular file) otherwise. Links are followed: the file
// is the operator's choice, it is only read.
int openRegularForReading(const char *path);
// A new file at `path`, never one that exists and never through a link:
// -1 with errno EEXIST when the name is taken, by anything.
int createNewFile(const char *path);
// The regular file at `path` for appending, made when missing; never
// through a link (-1, errno ELOOP) and never anything else (-1, EINVAL).
int openForAppending(const char *path);
// The regular file at `path` for reading, never through a link (ELOOP).
int openRegularNoFollow(const char *path);
