// The maker's addresses, kept together: payment account, web page and support e-mail.
#pragma once

#include <string>

// Placeholders under the reserved example.org domain until the project has its own.
namespace MakerInfo {

inline constexpr const char* kPaymentAccount = "donations@example.org";
inline constexpr const char* kWebAddress = "https://www.example.org/gatewarden/";
inline constexpr const char* kSupportEmail = "support@example.org";

// The payment service's donation page; the query keys stay in this order.
inline std::string DonationUrl()
{
    return std::string("https://www.paypal.com/cgi-bin/webscr?cmd=_xclick&business=") + kPaymentAccount +
           "&item_name=GWD%20Donation&no_note=1&currency_code=USD&tax=0";
}

} // namespace MakerInfo
