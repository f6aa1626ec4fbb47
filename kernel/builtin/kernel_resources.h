#pragma once
// The kernel's kinds that their own subsystems write: jobs, history, notifications, the credit ledger and
// the mail outbox. Files and uploads are declared with the file store.
#include <string>

#include "kernel/registry/registry.h"

namespace vuo {

// Written only by their own subsystem: nothing through the generic operations, no history, not searched.
Resource system_written(std::string name, std::string singular, std::string title, std::string group);

Resource jobs_resource();
Resource history_resource();
Resource notifications_resource();
Resource credit_ledger_resource();
Resource outbox_resource();

}  // namespace vuo
