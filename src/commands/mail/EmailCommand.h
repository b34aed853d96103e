#pragma once
// /email and the sending behind it (SendEmail): one mail message and one SMTP
// client for the whole server, used by one send at a time.

#include <memory>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "commands/mail/MailMessage.h"
#include "commands/mail/SmtpClient.h"
#include "requests/Dispatcher.h"

namespace velmora {

class TMailer {
 public:
  // The client reports its progress to the activity log (IdSMTPStatus).
  explicit TMailer(TSmtpSettings settings);
  TMailer(const TMailer&) = delete;
  TMailer& operator=(const TMailer&) = delete;

  // Sends one message; raises nothing. With no mail server configured it
  // returns at once and logs nothing. Every failure, a refused sender,
  // recipient or subject included, is logged as
  // "Error sending email: " + message after the client's status lines.
  // A second caller waits until the first send has disconnected. Each send
  // counts in Metrics as sent or failed (the unconfigured case in neither).
  void SendEmail(std::string_view sender, std::string_view recipients, std::string_view subject,
                 std::string_view body, std::string_view format);

 private:
  TMutex mutex_;
  TSmtpClient IdSMTP GUARDED_BY(mutex_);
  TMailMessage IdMessage GUARDED_BY(mutex_);
};

// The status event of the SMTP client: the text, unchanged, to the log.
void IdSMTPStatus(std::string_view status_text);

// /email: "sender", "recipient", "subject", "body", "format"; checked by the
// dispatcher's kAuthorized. Answers the "Email sent" envelope whatever became
// of the message. `mailer` must outlive `dispatcher`.
void RegisterEmailCommand(TDispatcher& dispatcher, TMailer& mailer);

}  // namespace velmora
