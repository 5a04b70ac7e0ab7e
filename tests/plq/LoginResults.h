#pragma once
// The platform's login results the monitoring client names, with the error code
// and text it gives each. Any other result is "Other error." with code 11.
#include <cstdint>

namespace plqtest {

struct LoginResultCase {
    uint32_t result;
    int code;
    const char* text;
};

inline constexpr LoginResultCase kNamedLoginResults[] = {
    {3, 3, "Client login fail, [3]User name error."},
    {4, 4, "Client login fail, [4]Pwd error."},
    {5, 5, "Client login fail, [5]User or pwd error."},
    {34, 21, "Client login fail, [34]Account have expired."},
    {35, 22, "Client login fail, [35]User account is not activated."},
    {36, 23, "Client login fail, [36]User account has been delinquent downtime."},
};

}  // namespace plqtest
