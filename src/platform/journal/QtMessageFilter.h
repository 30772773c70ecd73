#pragma once
// The toolkit's own messages, with those that tell an operator nothing
// left out, written through the journal (Journal.h), so that an unread
// standard error holds no thread that logs a warning.

namespace platform {

// Installs the filter for the whole process; the toolkit's other messages
// go on as before. Call before the application object, on the GUI thread.
void FilterToolkitNoise();

} // namespace platform
