#pragma once

namespace korvana::api {

/// Something the application can tell to load its content again.
class XViewControllerReloadable {
public:
    virtual ~XViewControllerReloadable() = default;
    virtual void reloadViewController() = 0;
};

} // namespace korvana::api
