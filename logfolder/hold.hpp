// One folder, one writer: the folder is made if missing, then held through a lock on a file in
// it. The lock is the kernel's (an open file description lock), so it goes with the process
// however that ends, and a crash leaves nothing stale behind.
#pragma once

#include <string>

#include "folder.hpp"

namespace tapwriter {

// Makes the folder and its missing parents, 0755 whatever the umask, as the service's folder is
// made. False with errno if it could not.
bool make_folder(const std::string& path);

struct Hold {
  logfolder::Fd lock;  // open while held
  bool taken_by_other = false;
  long holder = 0;  // the other's process id; 0: not known
};

// Takes the folder for this process, or says who holds it. Neither creates nor changes anything
// in the folder when another writer holds it.
Hold hold_folder(int dir);

// "folder LOGS is held by tapline-writer process 1234: one writer per folder" (holder 0: not known)
std::string held_message(const std::string& folder, long holder);

}  // namespace tapwriter
