#pragma once
// Whole-file reading and writing for the client-names file, its line format,
// and the path helpers the handlers build its name with. Paths and contents
// are byte strings; nothing here converts a character set.

#include <QByteArray>
#include <QList>

namespace platform {

// Full path of the running executable: its real path, for the files named
// after it and kept beside it.
QByteArray ExeName();

// The directory part of fileName with its trailing '/'; empty if it has none.
QByteArray ExtractFilePath(const QByteArray& fileName);

// Whether something other than a directory exists at fileName.
bool FileExists(const QByteArray& fileName);

// Cuts file contents into lines. The scan stops at the first NUL; CR LF, a
// lone LF and a lone CR each end one line; a last line without an end is
// kept, and an end at the very end adds no empty line. Empty lines are kept,
// bytes are kept exactly, and lines of any length are kept whole.
QList<QByteArray> TextToLines(const QByteArray& bytes);

// Each line followed by CR LF, in order; no lines give no bytes.
QByteArray LinesToText(const QList<QByteArray>& lines);

// All bytes of the regular file fileName, read under a shared lock so that
// a cooperating program cannot be writing it meanwhile. Throws EFOpenError
// "Cannot open file <fileName>" when it cannot be opened or read, is not a
// regular file, or another program holds it locked for writing.
QByteArray LoadFile(const QByteArray& fileName);

// Replaces fileName with bytes, all or nothing: the bytes go to a new file in
// the same directory, which is synced and then renamed over fileName, so a
// failure at any point leaves the previous file whole and no temporary
// behind. An existing file keeps its permission bits; a new one gets 0666
// less the umask. A symbolic link at fileName stays a link: the file it leads
// to is replaced, or created when it does not exist yet, in that file's own
// directory. When the directory does not let the user create the new file
// but the existing file is writable, the bytes are written into that file
// itself (truncated first, every count checked, synced); a failure then
// leaves a prefix of the new contents.
// Throws EFCreateError "Cannot create file <fileName>" when the existing
// file is not writable or is locked by another program, or the new file
// cannot be created in its directory; EWriteError "Stream write error" when
// writing, syncing or renaming fails (a full disk, a file size limit).
void SaveFile(const QByteArray& fileName, const QByteArray& bytes);

} // namespace platform
