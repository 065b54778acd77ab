// The agent store.
import { StoreList, type StoreViewProps } from "./StoreList";

export const AgentStoreView = (p: StoreViewProps) => <StoreList {...p} kind="agents" />;
