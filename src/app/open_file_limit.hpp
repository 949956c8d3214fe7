#pragma once

namespace zelvo::app {

// Raises the soft limit on open descriptors to the hard limit. The default soft limit of 1024
// is what a handful of local processes holding idle connections would need to starve the app
// of descriptors; the hard limit is what the system allows us anyway.
void raise_open_file_limit();

}  // namespace zelvo::app
