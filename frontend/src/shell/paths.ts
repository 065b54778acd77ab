export { venvDirOf } from "../service/store";
