#pragma once
// The directory spool files go to, made and checked as a private directory
// must be: the relayed bytes in it are the stations' logs. Another user who
// could plant a link or a directory of their own at its name would take
// them (or, with a file in its place, force the relay into memory only).

#include <QByteArray>

namespace platform {

// Makes `directory` ready for spool files. Missing, it is made, with any
// missing parents, with mode 0700. Present, it must be a directory owned
// by this user, reached through no link of another user's; a looser mode
// of its own (an older version made it 0755) is closed to others. Returns
// false with errno set when it is not fit, and then says why on standard
// error (once per process).
bool PrepareSpoolDirectory(const QByteArray& directory);

} // namespace platform
