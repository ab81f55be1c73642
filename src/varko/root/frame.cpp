#include "varko/root/frame.h"

#include "varko/utils/log.h"

namespace varko {

void with_collection(const std::function<void(Collection&)>& work) {
  print_banner();
  Client client = storage_connect();
  {
    Collection coll = open_collection(client);
    work(coll);
  }  // the collection goes before its client
  storage_disconnect(client);
}

}  // namespace varko
