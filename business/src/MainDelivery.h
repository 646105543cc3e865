#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <functional>
#include <utility>

namespace korvana::business {

/// The completion wrapped so that its result reaches the caller on the main
/// queue by the layer's delivery rule; an empty completion stays silent.
template <class T>
std::function<void(common::Result<T, BusinessError>)> deliveredOnMain(
    std::function<void(common::Result<T, BusinessError>)> completion)
{
    return [completion = std::move(completion)](common::Result<T, BusinessError> result) {
        if (completion) {
            callAsynchronous(platform::DispatchQueue::main(),
                             [completion, result = std::move(result)]() mutable { completion(std::move(result)); });
        }
    };
}

} // namespace korvana::business
