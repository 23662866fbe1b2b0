// Changes a VM model's job description the way the start-up gives one: the
// model's job is copied, changed through the arrow, and handed back whole
// (set_job) when the statement ends.
//
//     edit_job(vm)->enable_floppyio = true;
#ifndef VMPILOT_TESTS_SUPPORT_JOB_EDIT_H
#define VMPILOT_TESTS_SUPPORT_JOB_EDIT_H

#include "job/vbox_job.h"
#include "vm/vbox_base.h"

namespace test_support {

class JOB_EDIT {
  public:
    explicit JOB_EDIT(VBOX_BASE& vm) : vm_(vm), job_(vm.job()) {}
    JOB_EDIT(const JOB_EDIT&) = delete;
    JOB_EDIT& operator=(const JOB_EDIT&) = delete;
    ~JOB_EDIT() { vm_.set_job(job_); }

    VBOX_JOB* operator->() { return &job_; }
    VBOX_JOB& operator*() { return job_; }

  private:
    VBOX_BASE& vm_;
    VBOX_JOB job_;
};

inline JOB_EDIT edit_job(VBOX_BASE& vm) {
    return JOB_EDIT(vm);
}

}  // namespace test_support

#endif
