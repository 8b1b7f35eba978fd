#pragma once

// Holds one of the service's busy flags for the length of an operation and
// clears it on every way out (unless the service is gone by then).

#include "camera/KavroCameraService.h"

#include <QtCore/QPointer>

namespace kavro::camera_detail {

class BusyFlag {
public:
    BusyFlag(KavroCameraService* service, bool KavroCameraService::*flag)
        : m_service(service)
        , m_flag(flag)
    {
    }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    ~BusyFlag() { set(false); }

    void set(bool value)
    {
        if (!m_service || (*m_service).*m_flag == value)
            return;
        (*m_service).*m_flag = value;
        emit m_service->changed();
    }

private:
    QPointer<KavroCameraService> m_service;
    bool KavroCameraService::*m_flag;
};

} // namespace kavro::camera_detail
