#pragma once

#include <QNetworkReply>
#include <QString>

// The user's text for a failed request, in Chinese: the HTTP status when the server answered
// with one (a redirect, which is never followed, 4xx, 5xx), else the network layer's error. It quotes nothing of the request or the
// reply, so it carries no address, credential or server text; the network layer's own English
// text belongs in the log, cleaned of secrets.
QString networkErrorText(QNetworkReply::NetworkError error, int httpStatus);
