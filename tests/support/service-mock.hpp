#pragma once
// A private session bus with one mock D-Bus service (python3-dbusmock), started and stopped
// by a test; see service_mock.py beside this file.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class ServiceMock {
public:
    struct Method {
        std::string name;
        std::string inSignature, outSignature;
        std::string code;  // Python run for a call; "ret = ..." gives the reply, a raise an error
    };

    // Waits until the service answers; throws when it does not.
    ServiceMock(const std::string& name, const std::string& path, const std::string& interface,
                const std::vector<Method>& methods);
    ~ServiceMock();
    ServiceMock(const ServiceMock&) = delete;
    ServiceMock& operator=(const ServiceMock&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The methods called so far, with their arguments as text (an array as a JSON list).
    std::vector<std::pair<std::string, std::vector<std::string>>> calls();
    // Adds or replaces a method from now on.
    void setMethod(const Method& method);
    // Emits the service's signal with arguments of the D-Bus signature, given as JSON
    // values ("[true]" for one boolean).
    void emitSignal(const std::string& name, const std::string& signature, const std::string& argumentsJson);

private:
    std::string command(const std::string& line);
    std::string readLine();

    pid_t process_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::string address_;
};

}  // namespace testsupport
