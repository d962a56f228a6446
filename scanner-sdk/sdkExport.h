#pragma once
// The SDK builds with hidden visibility; what a host may bind by name is marked with CASKOR_API
// and listed in CaskorDentalOSXSDK.map.
#define CASKOR_API extern "C" __attribute__((visibility("default")))
