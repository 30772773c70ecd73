#pragma once
// The toolkit's own messages, with those that tell an operator nothing
// left out of standard error, and so out of the journal.

namespace platform {

// Installs the filter for the whole process; the toolkit's other messages
// go on as before. Call before the application object.
void FilterToolkitNoise();

} // namespace platform
