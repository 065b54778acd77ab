// Typed text keys. The base tables (zh.ts) give their keys directly; each group
// file in groups/ adds its own table to `TextGroups` from inside that file:
//
//   declare module "../keys" {
//     interface TextGroups { chat: typeof zh }
//   }
//
// so `t("chat.send")` type-checks without any central list, and a misspelt key
// fails `tsc`.
import type { Table } from "./zh";

// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface TextGroups {}

type Leaves<T, P extends string> = {
  [K in keyof T & string]: T[K] extends string ? `${P}${K}` : Leaves<T[K], `${P}${K}.`>;
}[keyof T & string];

/** Every text key: "group.name", deeper groups likewise ("onboarding.progress.done"). */
export type TextKey = Leaves<Table & TextGroups, "">;

/** Values for "{{name}}" placeholders. */
export type TextParams = Record<string, string | number>;
