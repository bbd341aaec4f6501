// Atomic writes beneath HDF5: a file driver that does POSIX I/O and keeps a
// rollback journal beside the database.
//
// While a transaction is open, the original bytes of every range of the file
// that existed when it began are appended to "<db>.journal" (and made durable)
// before the range is first overwritten; growth past the original end only
// needs the original length, which the journal's header holds. A transaction
// begins with the first write after the last commit; commit() flushes HDF5,
// syncs the database and deletes the journal. A journal found on open means
// an interrupted write: recover() copies the saved ranges back and truncates
// the file to its original length.
#pragma once

#include <hdf5.h>

#include <string>

#include "h5_error.h"

namespace qelvarn::journal {

// The journal of a database file.
std::string journalPath(const std::string& dbPath);

// A file-access property list that opens files through the journaling
// driver, with HDF5's own file locking off (the database lock replaces it).
Hid fileAccess();

// Whether the transaction of an open file has written anything yet.
bool inTransaction(hid_t file);

// Makes everything written since the last commit durable and deletes the
// journal. Throws H5Error (or std::system_error) when that fails; the journal
// then stays, so the next open rolls back.
void commit(hid_t file);

// Makes the writes that wait in memory (see journal.cpp), their originals
// saved first, without committing: a long transaction flushes after each of
// its operations. A failure is recorded as the file's I/O error and thrown.
void flushWrites(hid_t file);

// The first failure of the file's own I/O since it was opened (empty when
// none). A failed write is not reported to HDF5 (see journal.cpp): every
// operation asks here before it commits, and commit() refuses a failed file.
std::string takeIoError(hid_t file);

// The descriptor of a read-only file open through the journal driver, for
// reads of raw data that bypass HDF5; -1 when the file is writable (its
// reads must see the writes still pending) or open through another driver.
int readOnlyDescriptor(hid_t file);

// Where the last read of raw data (a dataset's chunk) of a file open
// through the journal driver lay in the file, forgotten once taken; false
// when there was none since. HDF5 1.10 finds a chunk's address only by
// walking the dataset's whole chunk index; a chunk read once through HDF5 is
// located so, to be read straight from the file afterwards. rawReads() is
// the file's record of them (valid while it is open), or nullptr when the
// file is open through another driver.
struct RawReads;
RawReads* rawReads(hid_t file);
bool takeLastRawRead(RawReads* reads, haddr_t* addr, size_t* size);

// Closing a file keeps its journal (whatever HDF5 writes while closing is
// journaled too, and recover() undoes all of it) unless this is called first:
// then closing commits.
void commitOnClose(hid_t file);

// For a file about to be closed and rolled back: its writes are kept off the file from
// now on (they would be undone anyway), so that closing cannot fail half-way
// on a full disk and leave HDF5 with a half-closed file.
void discardWrites(hid_t file);

// Restores the state of the last commit when a journal is present: copies the
// saved ranges back (only complete, checksummed records), truncates to the
// saved length (or removes a database that the transaction created), syncs
// and deletes the journal. The caller holds the database's exclusive lock.
// Returns whether a journal was found.
bool recover(const std::string& dbPath);

// Test hook: after `writes` more successful writes to database files, every
// write fails with ENOSPC (a negative value switches the failure off).
void injectWriteFailure(long writes);

}  // namespace qelvarn::journal
