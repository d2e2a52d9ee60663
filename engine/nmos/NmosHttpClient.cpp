#include "nmos/NmosHttpClient.h"

#include <httplib.h>

namespace nmos {

HttpAnswer HttpCall(const std::string& method, const std::string& base, const std::string& path,
                    const std::string& body, const std::string& content_type) {
  HttpAnswer answer;
  try {
    httplib::Client client(base);
    if (!client.is_valid()) return answer;
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    const auto send = [&]() -> httplib::Result {
      if (method == "PATCH") return client.Patch(path, body, content_type);
      if (method == "POST") return client.Post(path, body, content_type);
      return client.Get(path);
    };
    const httplib::Result result = send();
    if (!result) return answer;
    answer.responded = true;
    answer.status = result->status;
    answer.body = result->body;
    answer.link = result->get_header_value("Link");
  } catch (const std::exception&) {
    answer.responded = false;
  }
  return answer;
}

}  // namespace nmos
