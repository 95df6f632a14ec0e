/*
 * Shows analysis progress in the host's dialog and reports a cancel. The constructor tries to
 * create the dialog, update sends counts to it, and dispose closes it. When no dialog exists,
 * update can use the effect's own progress callback instead.
 */
#include "src/ae/ae_progress_dialog.h"

#include "src/ae/ae_state.h"

namespace orw {

using hostweave::ae::kInterruptCancel;
using hostweave::ae::kSuiteApp;
using hostweave::ae::kSuiteAppVersion;
using hostweave::ae::SuiteRef;

// An exception or a refused creation leaves the object inactive rather than failing the caller.
AEProgressDialog::AEProgressDialog(PF_InData* in_data, const uint16_t* title, bool use_fallback)
    : in_data_(in_data), basic_(in_data != nullptr ? in_data->pica_basicP : nullptr), use_fallback_(use_fallback) {
    try {
        SuiteRef<PF_AppSuite4> app(basic_, kSuiteApp, kSuiteAppVersion);
        static const auto cancel = utf16("Cancel");
        if (app && app->PF_CreateNewAppProgressDialog != nullptr &&
            app->PF_CreateNewAppProgressDialog(title, cancel.data(), 0, &handle_) == 0 && handle_ != nullptr) {
            active_ = true;
        }
    } catch (...) {
        active_ = false;
    }
}

AEProgressDialog::~AEProgressDialog() { dispose(nullptr); }

// The callback fallback applies when there is no dialog or the suite call threw. A suite lacking
// the update function just returns false.
bool AEProgressDialog::update(int32_t count, int32_t total) {
    bool fallback = !active_;
    if (active_) {
        try {
            SuiteRef<PF_AppSuite4> app(basic_, kSuiteApp, kSuiteAppVersion);
            if (app && app->PF_AppProgressDialogUpdate != nullptr) {
                return app->PF_AppProgressDialogUpdate(handle_, count, total) == kInterruptCancel;
            }
            return false;
        } catch (...) {
            fallback = true;
        }
    }
    if (fallback && use_fallback_ && in_data_ != nullptr && in_data_->inter.progress != nullptr) {
        return in_data_->inter.progress(in_data_->effect_ref, count, total) == kInterruptCancel;
    }
    return false;
}

// May be called repeatedly: the state is cleared even after a failure, so a later call, such as
// the destructor's, returns 0 without reaching the host.
PF_Err AEProgressDialog::dispose(bool* threw) {
    if (threw != nullptr) *threw = false;
    PF_Err err = 0;
    if (active_ && handle_ != nullptr) {
        try {
            SuiteRef<PF_AppSuite4> app(basic_, kSuiteApp, kSuiteAppVersion);
            if (app && app->PF_DisposeAppProgressDialog != nullptr) err = app->PF_DisposeAppProgressDialog(handle_);
        } catch (...) {
            if (threw != nullptr) *threw = true;
            err = 512;
        }
    }
    active_ = false;
    handle_ = nullptr;
    return err;
}

}  // namespace orw
