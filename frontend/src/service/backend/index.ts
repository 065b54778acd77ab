// The only door to the backend: request wrapper and authentication, typed routes,
// error texts, the loopback base, the `.env` reader and the event socket.
export { LOCAL_BASE, computeHttpApiBase, computeShouldUseHttpApi, originOf, type DataMode } from "./base";
export {
  OtherConnectionError,
  StaleAnswerError,
  assertSameConnection,
  boundToConnection,
  currentGeneration,
  currentStamp,
  isCurrent,
  isStale,
  setConnection,
  subscribeConnection,
  underCurrent,
  within,
  type ConnectionStamp,
  type Stamped,
} from "./connection";
export { errorText, HttpError, isTransportFailure } from "./errors";
export { parseEnv } from "./env";
export {
  API_BASE_KEY,
  AUTH_EXPIRED_EVENT,
  PW_BANNER_KEY,
  authFetch,
  checkAuth,
  clearAccessToken,
  getAccessToken,
  installFetchInterceptor,
  isBackendUrl,
  isDesktopRemoteMode,
  isPasswordUserSet,
  isPasswordless,
  isTokenExpiringSoon,
  login,
  logout,
  refreshAccessToken,
  setAccessToken,
  setBackendBase,
  setDesktopRemoteMode,
} from "./auth";
export {
  answerObject,
  apiFetch,
  backendJson,
  jsonBody,
  backendRequest,
  httpError,
  initialApiBaseUrl,
  rememberedRemoteBase,
  initialDataMode,
  loginErrorKey,
  remoteAddress,
  testConnection,
  withTokenQuery,
  type RequestOptions,
} from "./request";
export { BackendApi, list, type EnvWrite, type HealthInfo, type Json, type Send } from "./routes";
export { disconnectWs, isWsConnected, onWsEvent, reconnectDelay, reconnectWsNow, setWsLoggedIn, wsUrl, type WsHandler } from "./socket";
