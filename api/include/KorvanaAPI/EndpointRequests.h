#pragma once

// The family functions of `Endpoint` are defined with the builders they make.
#include <KorvanaAPI/Endpoint.h>
#include <KorvanaAPI/RequestBuilders.h>
