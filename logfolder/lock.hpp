// The writer's hold on its folder: a lock on lock_name in it, the kernel's (an open file
// description lock), so it goes with the process however that ends. The holder writes its
// process id into the file once it has the lock.
#pragma once

#include <fcntl.h>

namespace logfolder {

// A lock request on the whole file.
struct flock whole_file(short type);

// The process id the holder wrote in the lock file `lock`, waiting a moment for one that has just
// taken it; 0 if none is there.
long holder_in(int lock);

struct Holder {
  bool held = false;
  long pid = 0;  // 0: not known
};

// Whether a writer holds the folder now, without taking it.
Holder probe_folder(int dir);

}  // namespace logfolder
