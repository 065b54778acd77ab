// The skill store.
import { StoreList, type StoreViewProps } from "./StoreList";

export const SkillStoreView = (p: StoreViewProps) => <StoreList {...p} kind="skills" />;
