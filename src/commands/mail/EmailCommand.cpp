/*
 * Sends /email requests through one shared TMailer. The handler decodes the five parameters and
 * calls SendEmail. Under the mailer's mutex, SendEmail refills the single message, builds its text
 * and hands an envelope to the SMTP client. SendEmail catches every std::exception and only logs
 * it, so the handler answers success whatever the outcome.
 */
#include "commands/mail/EmailCommand.h"

#include <ctime>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/Metrics.h"
#include "text/CodePage.h"

namespace velmora {

void IdSMTPStatus(std::string_view status_text) { WriteLog(status_text); }

TMailer::TMailer(TSmtpSettings settings)
    : IdSMTP(std::move(settings), [](std::string_view text) { IdSMTPStatus(text); }) {}

void TMailer::SendEmail(std::string_view sender, std::string_view recipients,
                        std::string_view subject, std::string_view body, std::string_view format) {
  TMutexLock lock(mutex_);
  // An unconfigured server returns before the try, so nothing is logged and no metric is counted.
  if (IdSMTP.Settings().host.empty()) return;
  try {
    IdMessage.Clear();
    IdMessage.SetFrom(sender);
    // Each comma-separated piece is parsed on its own. A line break anywhere in the text is
    // refused before any piece is added.
    for (const std::string& piece : SplitRecipients(recipients)) IdMessage.AddRecipient(piece);
    IdMessage.SetSubject(subject);
    IdMessage.SetBody(body);
    // Any format other than "html", compared without regard to case, gives plain text.
    IdMessage.SetContentType(SameTextIgnoringCase(format, "html") ? "text/html" : "text/plain");

    TSmtpEnvelope envelope;
    envelope.from = IdMessage.From().address;
    for (const TMailAddress& recipient : IdMessage.Recipients()) {
      envelope.recipients.push_back(recipient.address);
    }
    // The Message-ID domain comes from the parsed sender address, not from the raw sender text.
    envelope.message = IdMessage.Build(MailDate(static_cast<long long>(std::time(nullptr))),
                                       NewMessageId(envelope.from));
    IdSMTP.Send(envelope);
    Metrics::MailSent();
  } catch (const std::exception& e) {
    Metrics::MailFailed();
    WriteLog({"Error sending email: ", e.what()});
  }
}

void RegisterEmailCommand(TDispatcher& dispatcher, TMailer& mailer) {
  // The lambda keeps only a reference to mailer.
  dispatcher.Register("/email", TLoginCheck::kAuthorized, [&mailer](TRequestContext& request) {
    const std::string sender = request.DecodeInput(request.Param("sender"));
    request.DebugLog("Sender: " + sender);
    const std::string recipient = request.DecodeInput(request.Param("recipient"));
    request.DebugLog("Recipient: " + recipient);
    const std::string subject = request.DecodeInput(request.Param("subject"));
    request.DebugLog("Subject: " + subject);
    const std::string body = request.DecodeInput(request.Param("body"));
    const std::string format = request.DecodeInput(request.Param("format"));
    mailer.SendEmail(sender, recipient, subject, body, format);
    request.Answer("<return><status>200</status><message>Email sent</message></return>");
  });
}

}  // namespace velmora
