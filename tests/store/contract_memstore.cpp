// The contract suite run against the in-memory store, with its development behaviours
// off: the contract alone is what is tested here.
#include "store/contract.h"
#include "store/memstore/memstore.h"

namespace {

velmora::store::contract::StoreFactory memstoreFactory() {
  return {"Memstore", [](velmora::store::Clock now) -> std::unique_ptr<velmora::store::Store> {
            velmora::memstore::Options opts;
            opts.Dev = false;
            opts.Now = std::move(now);
            return std::make_unique<velmora::memstore::MemStore>(opts);
          }};
}

}  // namespace

VELMORA_STORE_CONTRACT(Memstore, memstoreFactory)
