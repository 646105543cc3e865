/*
 * Keeps the cancelable of the work in progress behind one handle, so a later request can take the
 * place of an earlier one. After cancel, a cancelable that arrives late is canceled at once
 * instead of being stored.
 */
#include <KorvanaBusiness/CancelableWrapper.h>

namespace korvana::business {

void CancelableWrapper::setCancelable(std::shared_ptr<common::Cancelable> cancelable)
{
    {
        std::lock_guard lock(mutex_);
        if (!isCanceled_) {
            cancelable_ = std::move(cancelable);
            replaced_ = true;
            return;
        }
    }
    if (cancelable) {
        cancelable->cancel();
    }
}

// If setCancelable ran first, replaced_ is set and this cancelable is not stored, so the follow-up
// stays the one that cancel reaches.
void CancelableWrapper::setFirstCancelable(std::shared_ptr<common::Cancelable> cancelable)
{
    {
        std::lock_guard lock(mutex_);
        if (!isCanceled_) {
            if (!replaced_) {
                cancelable_ = std::move(cancelable);
            }
            return;
        }
    }
    if (cancelable) {
        cancelable->cancel();
    }
}

void CancelableWrapper::cancel()
{
    std::shared_ptr<common::Cancelable> current;
    {
        std::lock_guard lock(mutex_);
        isCanceled_ = true;
        current = cancelable_;
    }
    // The lock is already released here, so the cancelable may call back into this wrapper.
    if (current) {
        current->cancel();
    }
}

bool CancelableWrapper::isCanceled() const
{
    std::lock_guard lock(mutex_);
    return isCanceled_;
}

std::shared_ptr<common::Cancelable> CancelableWrapper::cancelable() const
{
    std::lock_guard lock(mutex_);
    return cancelable_;
}

} // namespace korvana::business
