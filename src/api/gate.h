// The gate parameters and device settings downloaded at start-up; changed afterwards only by
// property updates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace api {

struct Gate {
  std::string GateID;
  std::string Name;
  std::string Type;  // "in" or "out"
  std::string VehicleType;
  std::int64_t HasGateResponse = 0;
  std::int64_t LocationID = 0;
  std::string LocationName;
  std::string BridgeBaseUrl;
  std::int64_t MaxOpenedGateDuration = 0;  // seconds
  std::int64_t MaxLifeCycleDuration = 0;   // seconds
  std::string GateLockState;
  std::string UiBaseUrl;
  std::string WebserverBaseUrl;
  std::int64_t CheckLprDelay = 0;            // milliseconds
  std::int64_t ManlessDelayCheckXendit = 0;  // seconds
  bool HO = false;
  bool STIDisable = false;
  std::string BaseUrl;  // property "ip"
  std::string VersioUpdateUrl;
  std::string VersionService2UpdateUrl;
  std::string DarkModeTime;
  bool ShowAds = false;
  std::int64_t AdsWidth = 0;
  std::int64_t AdsHeight = 0;
  std::string AdsStartDate;
  std::string AdsStopDate;
  std::string MainEngineBaseUrl;
  std::int64_t MainEngineCheckDelay = 0;  // minutes
  std::string DefaultAdsUrl;
  std::vector<std::string> TimedAdsUrl;
  std::int64_t RestartFeDelay = 0;  // seconds
  std::string VersionFEUpdateURL;
  std::int64_t OTAFEDownload = 0;  // minutes
  std::string OTAFESchedule;
  std::int64_t SampleRate = 0;
  std::int64_t FrameSize = 0;
  std::int64_t ChannelsIntercom = 0;
  std::int64_t OpusWriteDuration = 0;  // milliseconds
  float InputGain = 0;
  float OutputGain = 0;
};

struct Pinout {
  int Loop1 = 0;
  int Loop2 = 0;
  int LimitUp = 0;
  int LimitDown = 0;
  int Relay1 = 0;
  int Relay2 = 0;
  int Relay3 = 0;
  int Relay4 = 0;
  int Relay5 = 0;
  int Emergency = 0;
  int Ticket = 0;
  int QREndpoint = 0;
  int QRVID = 0;
  int QRPID = 0;
  int PrinterVID = 0;
  int PrinterPID = 0;
  std::string STIKey;
  std::string STIPort;
  int Loop2DebouncingTime = 0;  // milliseconds
  int RelayOpenDuration = 0;    // milliseconds
  int RelayCloseDuration = 0;   // milliseconds
};

// The properties a gate cannot run without, in the order start-up checks them.
std::span<const char* const> RequiredGateProperties();

}  // namespace api
