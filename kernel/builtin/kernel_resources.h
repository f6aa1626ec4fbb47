#pragma once
// The kernel's kinds that their own subsystems write: jobs, history, notifications, the credit ledger and
// the mail outbox. Files and uploads are declared with the file store.
#include "kernel/registry/registry.h"

namespace vuo {

Resource jobs_resource();
Resource history_resource();
Resource notifications_resource();
Resource credit_ledger_resource();
Resource outbox_resource();

}  // namespace vuo
