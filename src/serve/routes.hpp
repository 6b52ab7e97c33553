// The service's HTTP application and its routes.
//
// This room (serve/) holds the readers of the state record: the routes and
// the HTTP server, the event streams, the MQTT publisher, the page, the
// console writer and the watchdog.  It uses record/, config/ and platform/;
// none of it is called by the reader, which only rings the record's bells.
#pragma once

#include <string>
#include <vector>

#include "serve/http_application.hpp"

// The HTTP application object with its route table: GET "/", "/reading",
// "/status", "/health", "/metrics", "/ui", "/events", "/openapi.json", and
// POST "/zero", "/tare", "/tare/clear".
extern http::application app;

// The /status object now: also MQTT's <prefix>/status.
std::string status_json();
// The reading object now (as GET /reading without a query): also MQTT's
// <prefix>/reading.
std::string reading_json();
// The reading object as a stop leaves it: its state "stopped" whether or
// not the reader has stopped yet (MQTT's last <prefix>/reading).
std::string stopped_reading_json();

// Every answer's Access-Control-Allow-Origin ("AllowOrigin"); "*" until set.
// Set before serving.
void set_allow_origin(const std::string& origin);
// Or the origins whose pages may read the service ("AllowOrigin" as an
// array): each is answered with its own origin, others with none.
void set_allow_origins(const std::vector<std::string>& origins);
