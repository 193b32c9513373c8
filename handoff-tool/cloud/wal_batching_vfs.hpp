// A SQLite file layer that gathers a transaction's writes to the write-ahead log into one write, and
// reads the database file ahead.
//
// SQLite writes each page of a commit to the log as two writes (a frame header, then the page)
// and syncs once at the end. On a virtual machine a system call costs microseconds, and a sync
// after many small writes costs more than one after a single large one, so a request that
// changes seven pages paid for fourteen writes. This layer keeps the log's consecutive writes in
// memory and hands them to the system as one, before anything could read them: before the sync,
// a read, a size query, a truncation or the close of the log, before another write elsewhere in
// the log, once 120 KiB are waiting, and before the shared-memory barrier that SQLite crosses
// when it publishes a commit to other connections (so a commit made without a sync is still in
// the file before anyone is told of it). A write error that the file system reports only then is
// returned by the next call on the log. For a commit that ends with a sync, as every commit of the
// store does, that call is the sync, so a commit that did not reach the file fails.
//
// The database file is read 64 KiB at a time, and the last few such chunks kept: a reading of many
// records goes through the file nearly in order, a page at a time, and one system call then serves
// sixteen pages. What is kept is forgotten at every lock taken or given up on the file or its
// shared memory (so at the start and end of every transaction, when another connection's changes
// may become visible) and at every change made through the layer; within a transaction, the pages
// SQLite reads from the file do not change. Every other file passes through untouched.
#pragma once

namespace cloud {

/// The name under which the layer is registered with SQLite (registered on the first call; the
/// default file layer stays the default), for `sqlite3_open_v2`; none when SQLite could not take
/// it, so that SQLite's default layer is used.
const char* walBatchingVfs();

}  // namespace cloud
